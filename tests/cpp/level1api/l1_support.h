/*
 * Turns wire records into the bytes of a complete package, and turns callbacks into text lines
 * that a test can compare as a list. bytes_of copies a record, package puts the headers around
 * such copies, and RecordingSpi stands at the receiving end. Lines and last records are written
 * under one mutex, since callbacks may come on the API thread while the test thread reads. The
 * last records and the hooks are public and read without that lock: set a hook before callbacks
 * can start, and read a record once its line has been seen.
 */
#pragma once
// Support of the level-1 API tests: packages built byte by byte, and a callback object that
// records what it is told.

#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "level1api/VeloZephXMdApi.h"
#include "level1api/lev1_wire_fields.h"

namespace l1test {

using namespace VELOLEV1API;

using Bytes = std::vector<unsigned char>;

// Copies the object's memory as it lies, so the result matches the wire only for plain records
// with the wire's own layout and byte order.
template <class T>
Bytes bytes_of(const T& record) {
  const auto* p = reinterpret_cast<const unsigned char*>(&record);
  return Bytes(p, p + sizeof(T));
}

// A whole package (header, root, one leaf per (tag, data)) as a front sends it on flow 1.
inline Bytes package(std::uint16_t message_id, const std::vector<std::pair<std::uint16_t, Bytes>>& leaves) {
  Bytes body;
  // Low byte first, whatever the host: 0x3004 is stored as 04 30.
  auto put16 = [](Bytes& b, std::uint16_t v) { b.push_back(v & 0xff), b.push_back(v >> 8); };
  // Counts each leaf with its 8-byte header but not the root's own header. One leaf of 208 bytes
  // gives 216. The sum is kept in 16 bits, so the leaves together must stay below 65536 bytes.
  std::uint16_t root_length = 0;
  for (const auto& leaf : leaves) root_length = static_cast<std::uint16_t>(root_length + 8 + leaf.second.size());
  // The root header must be written before the leaves, which is why the length is summed in a loop
  // of its own. The length stands in it twice.
  body.push_back(0), body.push_back(0), put16(body, message_id), put16(body, root_length), put16(body, root_length);
  for (const auto& [tag, data] : leaves) {
    body.push_back(0), body.push_back(1), put16(body, tag);
    // The length of the data alone, without this header, again written twice. A test that patches
    // one copy leaves the other intact.
    put16(body, static_cast<std::uint16_t>(data.size())), put16(body, static_cast<std::uint16_t>(data.size()));
    body.insert(body.end(), data.begin(), data.end());
  }
  Bytes out;
  // The package header holds the body size including the root header: 224 for one leaf of 208
  // bytes, or 8 for a package without leaves.
  put16(out, static_cast<std::uint16_t>(body.size()));
  put16(out, 1);
  out.push_back(1), out.push_back(0), out.push_back(0), out.push_back(0);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Two lower-case digits per byte, high half first, without separators: the byte 0x1f gives "1f".
inline std::string hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += digits[p[i] >> 4], out += digits[p[i] & 15];
  return out;
}

// Records every callback as a line, and keeps the last market-data record of each kind.
class RecordingSpi : public CVeloZephXMdSpi {
 public:
  void OnFrontConnected() override { add("connected"); }
  void OnFrontDisconnected(int reason) override { add("disconnected " + std::to_string(reason)); }
  void OnRspUserLogin(CVeloZephRspUserLoginField* rsp, CVeloZephRspInfoField* info, int id) override {
    // Reads both pointers without a check, so an answer that arrives without its result record
    // would crash the test.
    add("login " + std::to_string(info->ErrorID) + " " + std::to_string(id) + " " + rsp->TradingDay);
    // After add() has released the mutex, so the hook may call snapshot(), and the login line is
    // already there.
    if (on_login) on_login();
  }
  void OnRspUserLogout(CVeloZephUserLogoutField* rsp, CVeloZephRspInfoField* info, int id) override {
    add("logout " + std::to_string(info->ErrorID) + " " + std::to_string(id) + " " + rsp->UserID);
  }
  void OnRspSubMarketData(CVeloZephSpecificSecurityField* s, CVeloZephRspInfoField* info) override {
    // The exchange is appended as a single character, so a zero exchange leaves a NUL inside the
    // line. Compare such lines as std::string, not as C strings.
    add(std::string("sub ") + s->ExchangeID + " " + s->SecurityID + " " + std::to_string(info->ErrorID));
  }
  void OnRspSubMarketStatus(CVeloZephSpecificMarketField* m, CVeloZephRspInfoField* info) override {
    add(std::string("substatus ") + m->MarketID + " " + std::to_string(info->ErrorID));
  }
  void OnRspInquiryMarketDataMirror(CVeloZephMarketDataField* md, CVeloZephRspInfoField* info, int id,
                                    bool last) override {
    // The closing answer comes without a record and is written as "null", which keeps it apart
    // from a record with an empty code.
    add(std::string("mirror ") + (md != nullptr ? md->SecurityID : "null") + " " + std::to_string(info->ErrorID) +
        " " + std::to_string(id) + (last ? " last" : " more"));
  }
  void OnRtnMarketData(CVeloZephMarketDataField* md) override {
    // One lock covers the record and its line, so whoever finds the line in snapshot() knows the
    // record was stored. The line is pushed directly because add() would lock the same mutex
    // again; on_line does not run for it.
    std::lock_guard<std::mutex> lock(m_mutex);
    last_md = *md;
    lines.push_back(std::string("md ") + md->ExchangeID + "_" + md->SecurityID);
  }
  void OnRtnSPMarketData(CVeloZephMarketDataField* md) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Shares last_md with ordinary market data; only the "spmd" line tells which of the two
    // callbacks wrote it last.
    last_md = *md;
    lines.push_back(std::string("spmd ") + md->ExchangeID + "_" + md->SecurityID);
  }
  void OnRtnPHMarketData(CVeloZephPHMarketDataField* ph) override { add(std::string("ph ") + ph->SecurityID); }
  void OnRtnRapidMarketData(CVeloZephRapidMarketDataField* r) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    last_rapid = *r;
    lines.push_back(std::string("rapid ") + r->SecurityID);
  }
  // Derive answers: "subrapid", "unsubrapid", "subfunds", "unsubfunds", then the exchange as
  // two hex digits, '_', the code, the error id and the error text.
  void OnRspSubRapidMarketData(CVeloZephSpecificSecurityField* s, CVeloZephRspInfoField* info) override {
    add(derive_answer("subrapid", s, info));
  }
  void OnRspUnSubRapidMarketData(CVeloZephSpecificSecurityField* s, CVeloZephRspInfoField* info) override {
    add(derive_answer("unsubrapid", s, info));
  }
  void OnRspSubFundsFlowMarketData(CVeloZephSpecificSecurityField* s, CVeloZephRspInfoField* info) override {
    add(derive_answer("subfunds", s, info));
  }
  void OnRspUnSubFundsFlowMarketData(CVeloZephSpecificSecurityField* s, CVeloZephRspInfoField* info) override {
    add(derive_answer("unsubfunds", s, info));
  }
  static std::string derive_answer(const char* name, CVeloZephSpecificSecurityField* s, CVeloZephRspInfoField* info) {
    // As hex, an exchange of zero stays readable: '\0' gives "00" and '1' gives "31".
    const auto exchange = static_cast<unsigned char>(s->ExchangeID);
    return std::string(name) + " " + hex(&exchange, 1) + "_" + s->SecurityID + " " + std::to_string(info->ErrorID) +
           " " + info->ErrorMsg;
  }
  void OnRtnFundsFlowMarketData(CVeloZephFundsFlowMarketDataField* f) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    last_funds = *f;
    lines.push_back(std::string("funds ") + f->SecurityID);
  }

  void add(const std::string& line) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      lines.push_back(line);
    }
    // Outside the lock, so that the hook can call snapshot(), clear() or add() without blocking on
    // a mutex its own thread holds.
    if (on_line) on_line(line);
  }
  // Returns a copy, so the caller can loop over it while further callbacks add lines.
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return lines;
  }
  // Forgets the lines only; the last records keep their values.
  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    lines.clear();
  }

  std::vector<std::string> lines;
  CVeloZephMarketDataField last_md{};
  CVeloZephRapidMarketDataField last_rapid{};
  CVeloZephFundsFlowMarketDataField last_funds{};
  std::function<void()> on_login;
  // Runs inside a callback (on the API thread) after its line is recorded.
  std::function<void(const std::string&)> on_line;

 private:
  std::mutex m_mutex;
};

}  // namespace l1test
