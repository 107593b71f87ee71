#pragma once
// The order-entry wire fields as typed by hand in tests/cpp/orderapi/data/expected_layout.txt
// (id, registered size, and every member's kind, width and offset), and records built from
// those bytes. Nothing here includes the library's own field declarations, so a member the
// library places at another offset shows up as a mismatch instead of a silent round trip.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/layout_table.h"

namespace velotest {

struct WireMember {
  std::string name, kind;  // kind: char, text, short, int, int64, double, uint16
  unsigned bytes = 0;
  unsigned offset = 0;
};

struct WireField {
  std::string name;
  unsigned id = 0;
  unsigned size = 0;
  std::vector<WireMember> members;  // in wire order

  const WireMember* find(const std::string& member) const {
    for (const WireMember& m : members)
      if (m.name == member) return &m;
    return nullptr;
  }
  const WireMember& at(const std::string& member) const {
    const WireMember* m = find(member);
    EXPECT_NE(m, nullptr) << name << " has no member " << member;
    static const WireMember none{};
    return m ? *m : none;
  }
};

inline const std::map<std::string, WireField>& wire_fields() {
  static const std::map<std::string, WireField> all = [] {
    std::map<std::string, WireField> r;
    for (const LayoutRecord& field :
         read_layout_table(VELO_SOURCE_DIR "/tests/cpp/orderapi/data/expected_layout.txt").fields) {
      WireField& f = r[field.name];
      f.name = field.name;
      f.id = field.id;
      f.size = static_cast<unsigned>(field.size);
      for (const LayoutMember& m : field.members)
        f.members.push_back({m.name, m.kind, m.bytes, static_cast<unsigned>(m.offset)});
    }
    return r;
  }();
  return all;
}

// (The name by value: a reference to a temporary name would look to the
// compiler like the reference returned.)
inline const WireField& wire_field(std::string_view name) {
  auto it = wire_fields().find(std::string(name));
  EXPECT_NE(it, wire_fields().end()) << "no wire field " << name;
  static const WireField none{};
  return it == wire_fields().end() ? none : it->second;
}

// The message field (a Zeph... field, not a query envelope or search field) with this id.
inline const WireField* zeph_field_by_id(unsigned id) {
  for (const auto& [name, f] : wire_fields())
    if (f.id == id && name.rfind("Zeph", 0) == 0) return &f;
  return nullptr;
}

// A record of one wire field, zero-filled, with members set by name at their typed offsets.
class WireRecord {
 public:
  explicit WireRecord(const std::string& field) : m_field(&wire_field(field)), m_bytes(m_field->size, '\0') {}
  WireRecord(const std::string& field, std::string bytes) : m_field(&wire_field(field)), m_bytes(std::move(bytes)) {
    EXPECT_EQ(m_bytes.size(), m_field->size) << field;
    m_bytes.resize(m_field->size);
  }

  // A text of at most the member's width (filling it leaves no NUL).
  WireRecord& text(const std::string& member, const std::string& value) {
    const WireMember& m = expect(member, "text");
    EXPECT_LE(value.size(), m.bytes) << member;
    std::memset(m_bytes.data() + m.offset, 0, m.bytes);
    std::memcpy(m_bytes.data() + m.offset, value.data(), std::min<std::size_t>(value.size(), m.bytes));
    return *this;
  }
  WireRecord& ch(const std::string& member, char value) { return put(expect(member, "char"), &value, 1); }
  WireRecord& i32(const std::string& member, std::int32_t value) { return put(expect(member, "int"), &value, 4); }
  WireRecord& i64(const std::string& member, std::int64_t value) { return put(expect(member, "int64"), &value, 8); }
  WireRecord& f64(const std::string& member, double value) { return put(expect(member, "double"), &value, 8); }
  WireRecord& i16(const std::string& member, std::int16_t value) { return put(expect(member, "short"), &value, 2); }
  WireRecord& u16(const std::string& member, std::uint16_t value) { return put(expect(member, "uint16"), &value, 2); }

  std::int32_t get_i32(const std::string& member) const {
    std::int32_t v = 0;
    std::memcpy(&v, m_bytes.data() + expect(member, "int").offset, 4);
    return v;
  }
  char get_ch(const std::string& member) const { return m_bytes[expect(member, "char").offset]; }
  // The text up to its NUL or the member's end.
  std::string get_text(const std::string& member) const {
    const WireMember& m = expect(member, "text");
    const std::string raw = m_bytes.substr(m.offset, m.bytes);
    return raw.substr(0, raw.find('\0'));
  }

  const std::string& bytes() const { return m_bytes; }
  unsigned id() const { return m_field->id; }
  std::string hex() const {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : m_bytes) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }
  // "[id,"hex"]" as the test front's send and publish commands take a field.
  std::string front_field() const { return "[" + std::to_string(id()) + ",\"" + hex() + "\"]"; }

 private:
  const WireMember& expect(const std::string& member, const char* kind) const {
    const WireMember& m = m_field->at(member);
    EXPECT_EQ(m.kind, kind) << m_field->name << "::" << member;
    return m;
  }
  WireRecord& put(const WireMember& m, const void* value, std::size_t n) {
    if (m.bytes == n) std::memcpy(m_bytes.data() + m.offset, value, n);
    return *this;
  }

  const WireField* m_field;
  std::string m_bytes;
};

}  // namespace velotest
