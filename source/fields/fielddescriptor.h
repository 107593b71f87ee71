#pragma once
// Description of one wire field of the Zeph protocol: its id, name, registered size, packed
// size and members. Each field is described once, by a static FieldDescriptor whose describe
// callback adds the members in order. A descriptor's member records live beside it, with room
// for exactly the members its field has.

#include <cstddef>
#include <cstdint>

#include "datastruct/valuetype.h"
#include "fields/member_meta.h"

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

  // The zero-filled state of a static descriptor before its registration runs.
  constexpr FieldDescriptor() = default;

  // Stores the field's identity, then runs `describe`, which adds the members into `members`,
  // room for `capacity` records (at most kMaxMembers).
  FieldDescriptor(uint16_t field_id, int size, const char* name, Describe describe, FieldMember* members,
                  int capacity);

  // Adds the next member. The packed offset is the sum of the sizes added before. A member
  // beyond the descriptor's room stops the process; longer names are cut to their buffers.
  void addMember(int type, int size, int size2, int count, int offset, const char* type_name,
                 const char* member_name, bool key);

  uint16_t field_id = 0;
  char name[kMaxNameLength + 1] = {};
  int size = 0;         // registered size: the record with natural alignment
  int packed_size = 0;  // sum of the members' sizes
  int member_count = 0;
  int capacity = 0;     // room for this many members
  FieldMember* members = nullptr;
};

// A descriptor with room for N members of its own (a descriptor outside a dictionary).
template <int N>
struct MemberRoom {
  static_assert(N >= 0 && N <= FieldDescriptor::kMaxMembers);
  FieldMember room[N > 0 ? N : 1] = {};
};
template <int N>
struct SizedFieldDescriptor : private MemberRoom<N>, public FieldDescriptor {
  SizedFieldDescriptor(uint16_t field_id, int size, const char* name, Describe describe)
      : FieldDescriptor(field_id, size, name, describe, this->room, N) {}
};

// Alignment of a member in a naturally aligned record: characters and character arrays 1,
// shorts 2, ints and floats 4, 64-bit values and doubles 8.
constexpr int natural_alignment(int type, int size) {
  return type == VT_STRING || type == VT_CHAR ? 1 : (size >= 8 ? 8 : (size >= 4 ? 4 : (size >= 2 ? 2 : 1)));
}

// Adds the members of a wire field from its member list, in wire order: the value type follows
// from the member's kind, size and offset from its record, the member name is the dictionary's
// name for it (FieldInfo::wire_names). Type names and key flags are the list's (MemberInfo::
// dict_type, MemberInfo::key), except in the fields of queries: there every member is part of
// the key, and PARAM<k> of a parameter field QrySearch<E>Param has the type name
// ZephSearch<E>Param<k>Type.
// `type_name`, when given, may name a member otherwise: it writes the name into the buffer and
// returns it, or returns null for the usual name.
using MemberTypeName = const char* (*)(const meta::FieldInfo& field, std::uint32_t index, char* buffer,
                                       std::size_t capacity);
void describe_field(FieldDescriptor& descriptor, const meta::FieldInfo& field, MemberTypeName type_name = nullptr);

// A static descriptor of the wire field *Field with room for its members, described at load
// from its member list (a descriptor outside a dictionary's groups).
template <const meta::FieldInfo* Field>
struct RegisteredField {
  static void describe() { describe_field(descriptor, *Field); }
  static inline SizedFieldDescriptor<static_cast<int>(Field->member_count)> descriptor{
      Field->id, static_cast<int>(Field->size), Field->name, &describe};
};

}  // namespace VeloBase
