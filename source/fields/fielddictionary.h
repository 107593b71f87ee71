#pragma once
// A module's field dictionary: groups of static descriptors registered at load, one per wire
// field, in the order of the group's registry rows, and the generic key comparison.
//
// A group is its registry rows (id, name, registered size, member count), room for exactly
// the members the rows count, one descriptor per row and a field table closed by {0, null}.
// Registering a group constructs each descriptor in row order; the descriptor's describe
// callback adds the members from the field's member list (describe_field, fielddescriptor.h),
// or none where the field's list is not declared yet. A module registers its groups from one
// static initialiser, so the order holds whatever the link order:
//
//   constexpr VeloBase::FieldRow kRows[] = {{0x1000, 88, "ZephRspInfoField", 2}, ...};
//   VELO_DEFINE_FIELD_GROUP(g_fields, kRows)
//   const bool g_registered = (g_fields.register_fields(&my_member_lists), true);

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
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
// The member appender of the field with that name, or null while its list is not declared.
using MemberListLookup = MemberAppender (*)(std::string_view field);

class FieldGroup {
 public:
  // rows: registration order. descriptors: one per row. room: the sum of the rows' member
  // counts. table: one more than the rows. appenders: one per row, filled at registration.
  // describe: one callback per row (describe_callbacks below).
  constexpr FieldGroup(std::span<const FieldRow> rows, FieldDescriptor* descriptors, std::span<FieldMember> room,
                       FieldTableEntry* table, MemberAppender* appenders, const FieldDescriptor::Describe* describe)
      : m_rows(rows), m_descriptors(descriptors), m_room(room), m_table(table), m_appenders(appenders),
        m_describe(describe) {}

  // Constructs every descriptor in row order, each described from the member list `lists`
  // finds for it (none where it finds none), and fills the table. Runs once, at load.
  void register_fields(MemberListLookup lists);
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

  // The groups this binary has registered, in registration order: first_registered(), then
  // next_registered() of each until null.
  static const FieldGroup* first_registered();
  const FieldGroup* next_registered() const { return m_next; }

 private:
  std::span<const FieldRow> m_rows;
  FieldDescriptor* m_descriptors;
  std::span<FieldMember> m_room;
  FieldTableEntry* m_table;
  MemberAppender* m_appenders;
  const FieldDescriptor::Describe* m_describe;
  bool m_registered = false;
  const FieldGroup* m_next = nullptr;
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

// The static parts of a group of N fields with room for Room members: zero-filled until the
// group registers.
template <std::size_t N, std::size_t Room>
struct FieldGroupStorage {
  FieldDescriptor descriptors[N];
  FieldMember room[Room > 0 ? Room : 1];
  FieldTableEntry table[N + 1];
  MemberAppender appenders[N];
};

// Defines the group `Group` (a FieldGroup with static storage) over the constexpr FieldRow
// array `Rows`, in a source file of the module; the module's one static initialiser then calls
// Group.register_fields(lookup) for each of its groups in order.
#define VELO_DEFINE_FIELD_GROUP(Group, Rows)                                                            \
  ::VeloBase::FieldGroupStorage<std::size(Rows), ::VeloBase::member_room(Rows)> Group##_storage;          \
  extern ::VeloBase::FieldGroup Group;                                                                  \
  constexpr auto Group##_describe =                                                                     \
      ::VeloBase::describe_callbacks<Group>(std::make_index_sequence<std::size(Rows)>());               \
  constinit ::VeloBase::FieldGroup Group(Rows, Group##_storage.descriptors,                             \
                                         {Group##_storage.room, ::VeloBase::member_room(Rows)},         \
                                         Group##_storage.table, Group##_storage.appenders,              \
                                         Group##_describe.data());

// Orders two records of a field by its key members, in member order: -1 when a's key sorts
// first, 1 when b's does, 0 when every key member is equal (always for a field without key
// members, which reads neither record). Characters compare as signed 8-bit values, shorts,
// ints and 64-bit integers as signed values, doubles by value (a NaN equals anything, -0.0
// equals 0.0); a character array compares as unsigned bytes up to a common NUL and never past
// its declared size.
int compare_key(const FieldDescriptor& field, const void* a, const void* b);

}  // namespace VeloBase

// What a loaded binary (a module, a test) has registered: one line per descriptor of every
// group it registered, in registration order, "<field id in hex> <name> <registered size>
// <member count>\n". Returns the length of the whole text and writes the whole lines of it that
// fit in `capacity` bytes, then a NUL (nothing when `out` is null or `capacity` 0). A plain C symbol, so that a
// check of a loaded module can find it in that module whatever else the process has loaded.
extern "C" [[gnu::visibility("default")]] std::size_t velo_field_dictionary_census(char* out, std::size_t capacity);
