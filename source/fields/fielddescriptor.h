#pragma once
// Description of one wire field of the Zeph protocol: its id, name,
// registered size, packed size and members. Each field is described once, by
// a static FieldDescriptor whose describe callback adds the members in order.

#include <cstdint>

#include "fields/member_meta.h"
#include "fields/valuetype.h"

namespace VeloBase {

struct FieldMember {
  int type;           // ValueType code
  int size;           // bytes
  int size2;          // a second size (registrations pass `size`)
  int count;          // registrations pass 1
  int offset;         // offset in the record, natural alignment
  int packed_offset;  // offset if the members were packed without gaps
  char type_name[65];
  char member_name[65];
  uint8_t key;        // 1 when the member belongs to the field's key
};

class FieldDescriptor {
 public:
  static constexpr int kMaxMembers = 512;
  static constexpr int kMaxNameLength = 65;        // field name characters
  static constexpr int kMaxMemberNameLength = 64;  // type and member name characters

  using Describe = void (*)();

  // Stores the field's identity, then runs `describe`, which adds the members.
  FieldDescriptor(uint16_t field_id, int size, const char* name, Describe describe);

  // Adds the next member. The packed offset is the sum of the sizes added
  // before. At most kMaxMembers members (a further one stops the process);
  // longer names are cut to their buffers.
  void addMember(int type, int size, int size2, int count, int offset, const char* type_name,
                 const char* member_name, bool key);

  // The identity comes first and the member table last, so that a static
  // descriptor touches only the memory of the members it holds.
  uint16_t field_id;
  char name[kMaxNameLength + 1];
  int size;         // registered size: the record with natural alignment
  int packed_size;  // sum of the members' sizes
  int member_count;
  FieldMember members[kMaxMembers];
};

// Alignment of a member in a naturally aligned record: characters and
// character arrays 1, shorts 2, ints and floats 4, 64-bit values and doubles 8.
constexpr int natural_alignment(int type, int size) {
  return type == VT_STRING || type == VT_CHAR ? 1 : (size >= 8 ? 8 : (size >= 4 ? 4 : (size >= 2 ? 2 : 1)));
}

// One row of a member table: a field's members in order, from which the
// natural-alignment offsets and the registered size follow.
struct MemberSpec {
  int type;
  int size;
  const char* type_name;
  const char* member_name;
  bool key;
};

// Natural-alignment offset of each member (written to offsets, when given) and
// the record's size, rounded up to its largest member alignment.
int natural_layout(const MemberSpec* specs, int count, int* offsets = nullptr);

// Adds the members of a table in order with their natural-alignment offsets.
void add_members(FieldDescriptor& descriptor, const MemberSpec* specs, int count);

// The type name a dictionary gives a member; by default its declared type name.
using MemberTypeName = const char* (*)(const meta::MemberInfo& member);

// Adds the members of a wire field from its member list, in wire order: the value type
// follows from the member's kind, size and offset from its record, the member name is the
// dictionary's name for it (FieldInfo::wire_names), the type name `type_name`'s (or the
// declared one), every member part of the key.
void describe_field(FieldDescriptor& descriptor, const meta::FieldInfo& field,
                    MemberTypeName type_name = nullptr);

// A static descriptor of the wire field *Field, registered at load from its member list.
template <const meta::FieldInfo* Field, MemberTypeName TypeName = nullptr>
struct RegisteredField {
  static void describe() { describe_field(descriptor, *Field, TypeName); }
  static inline FieldDescriptor descriptor{Field->id, static_cast<int>(Field->size), Field->name, &describe};
};

}  // namespace VeloBase
