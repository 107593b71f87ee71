#pragma once
// Shared pieces of the decoder tests:
//   - the wire fields' member offsets as typed in tests/cpp/orderapi/data/expected_layout.txt, a
//     layout model of the API structures computed from the member tables there with natural
//     alignment, and the API structure a decoder should produce from given wire bytes;
//   - raw package bytes built without the library's writer, held in buffers of exactly their
//     size so that the sanitizers catch any read past a package;
//   - a callback object and a hooks object that record every call in one event list.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orderapi/VeloZephTraderApi.h"
#include "orderapi/response_decoders.h"
#include "support/layout_table.h"

namespace oedecode {

using namespace ZIVOZUVUVERU;

// ---- Layout model

struct Member {
  std::string name, kind;
  unsigned bytes = 0;
  unsigned offset = 0;
};
struct Layout {
  std::vector<Member> members;
  unsigned size = 0;

  const Member* find(const std::string& name, bool ignore_case = false) const {
    for (const Member& m : members) {
      if (m.name == name) return &m;
      if (ignore_case && m.name.size() == name.size() &&
          std::equal(m.name.begin(), m.name.end(), name.begin(),
                     [](char a, char b) { return std::toupper(a) == std::toupper(b); }))
        return &m;
    }
    return nullptr;
  }
};

inline unsigned align_of(const std::string& kind) {
  if (kind == "double" || kind == "int64") return 8;
  if (kind == "int") return 4;
  if (kind == "short" || kind == "uint16") return 2;
  return 1;  // char, text
}
inline unsigned round_up(unsigned n, unsigned a) { return (n + a - 1) / a * a; }

struct Tables {
  std::map<std::string, std::vector<Member>> structs;  // member lists, no offsets
  std::map<std::string, Layout> fields;                // fields listed with their offsets
  std::map<unsigned, std::string> message_fields;      // id -> name of the Zeph... fields
};

inline const Tables& tables() {
  static const Tables t = [] {
    Tables r;
    const velotest::LayoutTable table =
        velotest::read_layout_table(VELO_SOURCE_DIR "/tests/cpp/orderapi/data/expected_layout.txt");
    for (const velotest::LayoutRecord& s : table.structs) {
      std::vector<Member>& members = r.structs[s.name];
      for (const velotest::LayoutMember& m : s.members) members.push_back({m.name, m.kind, m.bytes, 0});
    }
    for (const velotest::LayoutRecord& f : table.fields) {
      if (f.name.rfind("Zeph", 0) == 0) r.message_fields[f.id] = f.name;
      Layout& field = r.fields[f.name];
      field.size = static_cast<unsigned>(f.size);
      for (const velotest::LayoutMember& m : f.members)
        field.members.push_back({m.name, m.kind, m.bytes, static_cast<unsigned>(m.offset)});
    }
    return r;
  }();
  return t;
}

// Natural alignment of a member list; `request_id_at` >= 0 inserts an int UserRequestID at
// that offset (before the first member that would start at or after it).
inline Layout lay_out(std::vector<Member> members, int request_id_at = -1) {
  Layout l;
  unsigned at = 0, max_align = 1;
  bool placed = request_id_at < 0;
  auto place = [&](Member m) {
    const unsigned a = align_of(m.kind);
    at = round_up(at, a);
    m.offset = at;
    at += m.bytes;
    max_align = std::max(max_align, a);
    l.members.push_back(m);
  };
  for (const Member& m : members) {
    if (!placed && round_up(at, 4) == static_cast<unsigned>(request_id_at)) {
      place(Member{"UserRequestID", "int", 4, 0});
      placed = true;
    }
    place(m);
  }
  if (!placed) place(Member{"UserRequestID", "int", 4, 0});
  l.size = round_up(at, max_align);
  return l;
}

// The typed layout of the message field with this id (empty when it is not listed).
inline Layout message_field_layout(unsigned id) {
  auto name = tables().message_fields.find(id);
  EXPECT_NE(name, tables().message_fields.end()) << "field id " << id;
  return name == tables().message_fields.end() ? Layout{} : tables().fields.at(name->second);
}

inline Layout api_layout(const std::string& name) {
  auto it = tables().structs.find(name);
  EXPECT_NE(it, tables().structs.end()) << name;
  return it == tables().structs.end() ? Layout{} : lay_out(it->second);
}

// The API structure a decoder should hand out for `wire` bytes laid out as `wire_layout`:
// each member from the wire member of its name (texts up to their NUL, at most N - 1
// characters), BusinessUnitID empty, padding zero.
inline std::string expected_api(const Layout& api, const Layout& wire_layout, const std::string& wire,
                                bool ignore_case = false) {
  std::string out(api.size, '\0');
  for (const Member& m : api.members) {
    if (m.name == "BusinessUnitID") continue;
    const Member* w = wire_layout.find(m.name, ignore_case);
    EXPECT_NE(w, nullptr) << m.name;
    if (w == nullptr) continue;
    EXPECT_EQ(w->bytes, m.bytes) << m.name;
    if (m.kind == "text") {
      std::size_t n = 0;
      while (n + 1 < m.bytes && wire[w->offset + n] != '\0') ++n;
      out.replace(m.offset, n, wire, w->offset, n);
    } else {
      out.replace(m.offset, m.bytes, wire, w->offset, m.bytes);
    }
  }
  return out;
}

// Wire bytes without any NUL: every text fills its whole width.
inline std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + seed) % 26);
  return s;
}

inline void put_int(std::string& bytes, std::size_t offset, std::int32_t value) {
  std::memcpy(bytes.data() + offset, &value, 4);
}
inline void put_u16(std::string& bytes, std::size_t offset, std::uint16_t value) {
  std::memcpy(bytes.data() + offset, &value, 2);
}

// ---- Raw packages

struct RawLeaf {
  std::uint16_t tag;
  std::string data;
};

// Package header {body length, flow id, sequence 1}, root {0, 0, message, length, length},
// then each leaf {0, 1, tag, length, length} and its data; little-endian.
inline std::string raw_package(std::uint16_t message, const std::vector<RawLeaf>& leaves, std::uint16_t flow_id = 1) {
  std::string body;
  for (const RawLeaf& l : leaves) {
    std::string h(8, '\0');
    h[1] = 1;
    put_u16(h, 2, l.tag);
    put_u16(h, 4, static_cast<std::uint16_t>(l.data.size()));
    put_u16(h, 6, static_cast<std::uint16_t>(l.data.size()));
    body += h + l.data;
  }
  std::string root(8, '\0');
  put_u16(root, 2, message);
  put_u16(root, 4, static_cast<std::uint16_t>(body.size()));
  put_u16(root, 6, static_cast<std::uint16_t>(body.size()));
  std::string header(8, '\0');
  put_u16(header, 0, static_cast<std::uint16_t>(8 + body.size()));
  put_u16(header, 2, flow_id);
  put_int(header, 4, 1);
  return header + root + body;
}

// ---- Recorders

struct Event {
  explicit Event(std::string n, std::string s = {}) : name(std::move(n)), structure(std::move(s)) {}
  std::string name;            // callback or hook name
  std::string structure;       // structure type of the record argument
  bool has_record = false;
  std::string record;          // the record's bytes
  bool has_info = false;
  int error_id = 0;
  std::string error_msg;       // ErrorMsg's 81 bytes
  int request_id = 0;
  bool last = false;
  std::string text;            // hooks: text argument
  int a = 0, b = 0;            // hooks: other arguments
};

inline std::string bytes_of(const void* p, std::size_t n) { return std::string(static_cast<const char*>(p), n); }

class Recorder : public CVeloZephTraderSpi, public decode::AnswerHooks {
 public:
  std::vector<Event> events;

  void OnRspError(CVeloZephRspInfoField* info, int rid, bool last) override {
    Event e{"OnRspError"};
    set_info(e, info);
    e.request_id = rid;
    e.last = last;
    events.push_back(e);
  }

#define REC_RSP(Callback, Struct)                                                 \
  void Callback(Struct* p, CVeloZephRspInfoField* info, int rid) override {      \
    Event e{#Callback, #Struct};                                                  \
    set_record(e, p, sizeof(Struct));                                             \
    set_info(e, info);                                                            \
    e.request_id = rid;                                                           \
    events.push_back(e);                                                          \
  }
#define REC_RTN(Callback, Struct)                \
  void Callback(Struct* p) override {            \
    Event e{#Callback, #Struct};                 \
    set_record(e, p, sizeof(Struct));            \
    events.push_back(e);                         \
  }
  VELO_TRADER_CALLBACKS(REC_RSP, REC_RTN)
#undef REC_RSP
#undef REC_RTN

#define REC_QRY(E, ...)                                                                           \
  void OnRspQry##E(CVeloZeph##E##Field* p, CVeloZephRspInfoField* info, int rid, bool last) override { \
    Event e{"OnRspQry" #E, "CVeloZeph" #E "Field"};                                               \
    set_record(e, p, sizeof(CVeloZeph##E##Field));                                                 \
    set_info(e, info);                                                                            \
    e.request_id = rid;                                                                           \
    e.last = last;                                                                                \
    events.push_back(e);                                                                          \
  }
  VELO_QRY_PAIRS(REC_QRY, REC_QRY)
#undef REC_QRY

  void on_login_succeeded(const CVeloZephRspUserLoginField& a) override {
    Event e{"on_login_succeeded"};
    e.text = a.TradingDay;
    e.a = a.FrontID;
    events.push_back(e);
  }
  void on_logout_succeeded(const CVeloZephUserLogoutField& a) override {
    Event e{"on_logout_succeeded"};
    e.text = a.UserID;
    events.push_back(e);
  }
  void on_comm_flux_changed(int insert, int action) override {
    Event e{"on_comm_flux_changed"};
    e.a = insert;
    e.b = action;
    events.push_back(e);
  }
  void on_latency_report_requested() override { events.push_back(Event{"on_latency_report_requested"}); }
  void on_order_answered(char exchange_id, const char* order_sys_id) override {
    Event e{"on_order_answered"};
    e.a = exchange_id;
    e.text = order_sys_id;
    events.push_back(e);
  }
  void on_order_status(const char* order_sys_id, bool first) override {
    Event e{"on_order_status"};
    e.text = order_sys_id;
    e.a = first;
    events.push_back(e);
  }

  std::vector<std::string> names() const {
    std::vector<std::string> n;
    for (const Event& e : events) n.push_back(e.name);
    return n;
  }

 private:
  static void set_record(Event& e, const void* p, std::size_t n) {
    e.has_record = p != nullptr;
    if (p != nullptr) e.record = bytes_of(p, n);
  }
  static void set_info(Event& e, const CVeloZephRspInfoField* info) {
    e.has_info = info != nullptr;
    if (info == nullptr) return;
    e.error_id = info->ErrorID;
    e.error_msg = bytes_of(info->ErrorMsg, sizeof(info->ErrorMsg));
  }
};

// Hooks only, for runs without a callback object.
class HooksOnly : public decode::AnswerHooks {
 public:
  Recorder r;
  void on_login_succeeded(const CVeloZephRspUserLoginField& a) override { r.on_login_succeeded(a); }
  void on_logout_succeeded(const CVeloZephUserLogoutField& a) override { r.on_logout_succeeded(a); }
  void on_comm_flux_changed(int i, int a) override { r.on_comm_flux_changed(i, a); }
  void on_latency_report_requested() override { r.on_latency_report_requested(); }
  void on_order_answered(char x, const char* s) override { r.on_order_answered(x, s); }
  void on_order_status(const char* s, bool f) override { r.on_order_status(s, f); }
};

// ErrorMsg as 81 bytes: `text`, then zeros.
inline std::string msg81(const std::string& text) {
  std::string m(81, '\0');
  m.replace(0, text.size(), text);
  return m;
}

// Runs the decoder on a copy of `package` in a buffer of exactly its size.
inline decode::DecodeResult run(decode::AnswerFlow flow, const std::string& package, CVeloZephTraderSpi* spi,
                                decode::AnswerHooks& hooks) {
  std::unique_ptr<char[]> exact(new char[package.size()]);
  std::memcpy(exact.get(), package.data(), package.size());
  return decode::dispatch_answer_bytes(flow, exact.get(), package.size(), spi, hooks);
}

// Runs `package` and expects `result` with no callback and no hook called.
inline void expect_silent(decode::AnswerFlow flow, const std::string& package, decode::DecodeResult result) {
  Recorder r;
  EXPECT_EQ(run(flow, package, &r, r), result);
  EXPECT_TRUE(r.events.empty());
}

}  // namespace oedecode
