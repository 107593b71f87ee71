/*
 * Constructs the descriptors of a field group in place and links the group into a list of
 * registered groups. Construction calls back into FieldGroup::describe, which runs the appender
 * that registration stored for that row. The census walks the list to print the descriptors, and
 * compare_key uses a descriptor's member records to order two raw records.
 */
#include "fields/fielddictionary.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "datastruct/map.h"
#include "platform/assertion.h"

namespace VeloBase {
namespace {
// The groups registered in this binary: registration runs on the loading thread only.
const FieldGroup* g_first_group = nullptr;
// Address of the link to fill next: the list head at first, then the last group's m_next, so
// appending needs no walk and no empty-list case.
const FieldGroup** g_group_tail = &g_first_group;
}  // namespace

const FieldGroup* FieldGroup::first_registered() { return g_first_group; }

void FieldGroup::register_fields(MemberListLookup lists) {
  VELO_ASSERT(!m_registered);
  // The appenders are stored ahead of the construction loop because each descriptor's constructor
  // calls back into describe, which reads them.
  for (std::size_t i = 0; i < m_rows.size(); ++i) m_appenders[i] = lists != nullptr ? lists(m_rows[i].name) : nullptr;
  VELO_ASSERT(member_room(m_rows) == m_room.size());
  std::size_t used = 0;
  for (std::size_t i = 0; i < m_rows.size(); ++i) {
    const FieldRow& row = m_rows[i];
    // Rows take consecutive slices of the room: member counts 2, 0 and 3 give slices starting at
    // 0, null and 2.
    FieldMember* room = row.member_count > 0 ? m_room.data() + used : nullptr;
    used += static_cast<std::size_t>(row.member_count);
    new (&m_descriptors[i]) FieldDescriptor(row.id, row.size, row.name, m_describe[i], room, row.member_count);
    m_table[i] = FieldTableEntry{row.id, &m_descriptors[i]};
  }
  m_table[m_rows.size()] = FieldTableEntry{0, nullptr};
  m_registered = true;
  *g_group_tail = this;
  g_group_tail = &m_next;
}

void FieldGroup::describe(std::size_t i) {
  if (m_appenders[i] == nullptr) return;
  FieldDescriptor& d = m_descriptors[i];
  m_appenders[i](d);
  // addMember already checks for a member too many; this catches a list that is too short.
  VELO_ASSERT(d.member_count == d.capacity);  // a member list has the members its row counts
}

const FieldDescriptor* FieldGroup::find(std::string_view name) const {
  for (std::size_t i = 0; i < m_rows.size(); ++i)
    if (name == m_rows[i].name) return &m_descriptors[i];
  return nullptr;
}

namespace {
int sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

// A character array: unsigned bytes up to a common NUL, at most `size` of them.
int compare_text(const unsigned char* a, const unsigned char* b, int size) {
  for (int i = 0; i < size; ++i) {
    // "AB" sorts before "ABC": at index 2 the NUL is less than 'C'.
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    if (a[i] == 0) return 0;
  }
  return 0;
}
}  // namespace

int compare_key(const FieldDescriptor& field, const void* a, const void* b) {
  const auto* ra = static_cast<const unsigned char*>(a);
  const auto* rb = static_cast<const unsigned char*>(b);
  for (int i = 0; i < field.member_count; ++i) {
    const FieldMember& m = field.members[i];
    if (m.key == 0) continue;
    int result;
    if (m.type == VT_STRING) {
      result = compare_text(ra + m.offset, rb + m.offset, m.size);
    } else {
      // Scalars order as the map orders keys of their type.
      const MapCompare compare = Map::builtin_compare(m.type);
      VELO_ASSERT(compare != nullptr);
      result = sign(compare(ra + m.offset, rb + m.offset));
    }
    if (result != 0) return result;
  }
  return 0;
}

}  // namespace VeloBase

extern "C" std::size_t velo_field_dictionary_census(char* out, std::size_t capacity) {
  using VeloBase::FieldDescriptor;
  using VeloBase::FieldGroup;
  std::size_t length = 0;
  std::size_t written = 0;  // the lines that fit, whole
  for (const FieldGroup* g = FieldGroup::first_registered(); g != nullptr; g = g->next_registered()) {
    for (std::size_t i = 0; i < g->size(); ++i) {
      const FieldDescriptor& d = g->descriptor(i);
      char line[FieldDescriptor::kMaxNameLength + 48];
      const int n = std::snprintf(line, sizeof line, "%x %s %d %d\n", static_cast<unsigned>(d.field_id), d.name,
                                  d.size, d.member_count);
      VELO_ASSERT(n > 0 && static_cast<std::size_t>(n) < sizeof line);
      // Once a line does not fit, written stays behind length, so no later, shorter line is copied
      // after the gap. With capacity 30 and lines of 20, 15 and 5 bytes, only the first is written
      // and 40 is returned.
      if (out != nullptr && written == length && length + static_cast<std::size_t>(n) < capacity) {
        std::memcpy(out + length, line, static_cast<std::size_t>(n));
        written += static_cast<std::size_t>(n);
      }
      length += static_cast<std::size_t>(n);
    }
  }
  if (out != nullptr && capacity > 0) out[written] = '\0';
  return length;
}
