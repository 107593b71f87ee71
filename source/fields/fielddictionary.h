#pragma once
// A module's field dictionary: groups of static descriptors registered at load, one per wire
// field, in the order of the group's registry rows, and the generic key comparison.
//
// A group is its registry rows (id, name, registered size, member count), room for exactly
// the members the rows count, one descriptor per row and a field table closed by {0, null}.
// Registering a group constructs each descriptor in row order; the descriptor's describe
// callback adds the members through the row's member appender, or none where the field's
// member list is not declared. A module registers its groups from one static initialiser, so
// the order holds whatever the link order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "fields/fielddescriptor.h"

namespace VeloBase {

// What a registry gives of one field.
struct FieldRow {
  std::uint16_t id;
  std::int32_t size;          // registered size: the record with natural alignment
  const char* name;
  std::int32_t member_count;  // members of the field (room reserved for them)
};

// An entry of a group's field table: the field's id and its descriptor.
struct FieldTableEntry {
  std::uint64_t id;
  const FieldDescriptor* descriptor;
};

// Adds one field's members to its descriptor, from the field's member list.
using MemberAppender = void (*)(FieldDescriptor& descriptor);

class FieldGroup {
 public:
  // rows: registration order. descriptors: one per row. room: the sum of the rows' member
  // counts. table: one more than the rows. appenders: one per row, null for a field without
  // a member list yet. describe: one callback per row (describe_callbacks below).
  constexpr FieldGroup(std::span<const FieldRow> rows, FieldDescriptor* descriptors, std::span<FieldMember> room,
                       FieldTableEntry* table, const MemberAppender* appenders,
                       const FieldDescriptor::Describe* describe)
      : m_rows(rows), m_descriptors(descriptors), m_room(room), m_table(table), m_appenders(appenders),
        m_describe(describe) {}

  // Constructs every descriptor in row order and fills the table. Runs once, at load.
  void register_fields();
  // Row i's describe callback: appends row i's members, if it has a list.
  void describe(std::size_t i);

  bool registered() const { return m_registered; }
  std::size_t size() const { return m_rows.size(); }
  std::span<const FieldRow> rows() const { return m_rows; }
  const FieldDescriptor& descriptor(std::size_t i) const { return m_descriptors[i]; }
  // The table in registration order, followed by its closing entry {0, null}.
  std::span<const FieldTableEntry> table_with_end() const { return {m_table, m_rows.size() + 1}; }
  // The descriptor of the field with that name, or null.
  const FieldDescriptor* find(std::string_view name) const;
  // Whether row i has a member list.
  bool has_members(std::size_t i) const { return m_appenders[i] != nullptr; }

 private:
  std::span<const FieldRow> m_rows;
  FieldDescriptor* m_descriptors;
  std::span<FieldMember> m_room;
  FieldTableEntry* m_table;
  const MemberAppender* m_appenders;
  const FieldDescriptor::Describe* m_describe;
  bool m_registered = false;
};

// The describe callback of row I of group G: a function without arguments bound to that one
// descriptor.
template <FieldGroup& G, std::size_t I>
void describe_row() {
  G.describe(I);
}
template <FieldGroup& G, std::size_t... I>
constexpr std::array<FieldDescriptor::Describe, sizeof...(I)> describe_callbacks(std::index_sequence<I...>) {
  return {&describe_row<G, I>...};
}

// Sum of the rows' member counts: the room a group needs.
constexpr std::size_t member_room(std::span<const FieldRow> rows) {
  std::size_t n = 0;
  for (const FieldRow& r : rows) n += static_cast<std::size_t>(r.member_count);
  return n;
}

// Orders two records of a field by its key members, in member order: -1 when a's key sorts
// first, 1 when b's does, 0 when every key member is equal (always for a field without key
// members, which reads neither record). Characters compare as signed 8-bit values, shorts,
// ints and 64-bit integers as signed values, doubles by value (a NaN equals anything, -0.0
// equals 0.0); a character array compares as unsigned bytes up to a common NUL and never past
// its declared size.
int compare_key(const FieldDescriptor& field, const void* a, const void* b);

}  // namespace VeloBase
