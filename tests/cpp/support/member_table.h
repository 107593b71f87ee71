#pragma once
// Hand-written member tables for tests: a field's members as rows of value type, size, names
// and key flag, laid out by the natural-alignment rule and added to a descriptor. (Modules
// describe their fields from their member lists, fields/fielddescriptor.h.)

#include "fields/fielddescriptor.h"

namespace VeloBase {

// One row of a member table: a field's members in order, from which the natural-alignment
// offsets and the registered size follow.
struct MemberSpec {
  int type;
  int size;
  const char* type_name;
  const char* member_name;
  bool key;
};

namespace member_table_detail {
// Places a member behind `end` at its natural alignment; returns its offset.
inline int place(int& end, const MemberSpec& spec) {
  const int align = natural_alignment(spec.type, spec.size);
  const int offset = (end + align - 1) / align * align;
  end = offset + spec.size;
  return offset;
}
}  // namespace member_table_detail

// Natural-alignment offset of each member (written to offsets, when given) and the record's
// size, rounded up to its largest member alignment.
inline int natural_layout(const MemberSpec* specs, int count, int* offsets = nullptr) {
  int end = 0;
  int largest = 1;
  for (int i = 0; i < count; ++i) {
    const int offset = member_table_detail::place(end, specs[i]);
    if (offsets != nullptr) offsets[i] = offset;
    const int align = natural_alignment(specs[i].type, specs[i].size);
    if (align > largest) largest = align;
  }
  return (end + largest - 1) / largest * largest;
}

// Adds the members of a table in order with their natural-alignment offsets.
inline void add_members(FieldDescriptor& descriptor, const MemberSpec* specs, int count) {
  int end = 0;
  for (int i = 0; i < count; ++i) {
    const MemberSpec& spec = specs[i];
    descriptor.addMember(spec.type, spec.size, spec.size, 1, member_table_detail::place(end, spec), spec.type_name,
                         spec.member_name, spec.key);
  }
}

}  // namespace VeloBase
