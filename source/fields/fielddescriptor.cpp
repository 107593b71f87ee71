/*
 * Builds a descriptor's member records at run time. The constructor stores the field's identity,
 * then runs the describe callback, which may add members to the same object through addMember,
 * usually by way of describe_field. The records go into an array that the caller supplies and the
 * descriptor merely points to, so that array must outlive the descriptor.
 */
#include "fields/fielddescriptor.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/assertion.h"
#include "util/textcopy.h"

namespace VeloBase {

FieldDescriptor::FieldDescriptor(uint16_t field_id, int size, const char* name, Describe describe,
                                 FieldMember* members, int capacity)
    : field_id(field_id), size(size), capacity(capacity), members(members) {
  VELO_ASSERT(capacity >= 0 && capacity <= kMaxMembers && (members != nullptr || capacity == 0));
  zeph_copy_cstr(this->name, name);
  // Runs last because the callback takes no argument: it reaches this object through a static and
  // needs the room and capacity already set.
  if (describe != nullptr) describe();
}

void FieldDescriptor::addMember(int type, int size, int size2, int count, int offset, const char* type_name,
                                const char* member_name, bool key) {
  VELO_ASSERT(member_count < capacity);
  FieldMember& member = members[member_count];
  member_count += 1;
  member.type = type;
  member.size = size;
  member.size2 = size2;
  member.count = count;
  member.offset = offset;
  // Taken before packed_size grows, so sizes 9, 4 and 8 give packed offsets 0, 9 and 13.
  member.packed_offset = packed_size;
  zeph_copy_cstr(member.type_name, type_name);
  zeph_copy_cstr(member.member_name, member_name);
  member.key = key ? 1 : 0;
  packed_size += size;
}

void describe_field(FieldDescriptor& descriptor, const meta::FieldInfo& field, MemberTypeName type_name_of) {
  const bool query = field.role != meta::Role::Message;
  // A parameter field QrySearch<E>Param types its PARAM<k> ZephSearch<E>Param<k>Type.
  std::string_view entity;
  if (field.role == meta::Role::QueryParam) {
    entity = field.name;
    // QrySearchOrderParam leaves SearchOrder, so its first member gets the type name
    // ZephSearchOrderParam1Type.
    if (entity.starts_with("Qry")) entity.remove_prefix(3);
    if (entity.ends_with("Param")) entity.remove_suffix(5);
  }
  for (std::uint32_t i = 0; i < field.member_count; ++i) {
    const meta::MemberInfo& m = field.members[i];
    const int size = static_cast<int>(m.size);
    char param_type[FieldDescriptor::kMaxMemberNameLength + 1];
    const char* type_name = type_name_of != nullptr ? type_name_of(field, i, param_type, sizeof param_type) : nullptr;
    if (type_name == nullptr) type_name = m.dict_type;
    if (field.role == meta::Role::QueryParam) {
      std::snprintf(param_type, sizeof param_type, "Zeph%.*sParam%uType", static_cast<int>(entity.size()),
                    entity.data(), static_cast<unsigned>(i + 1));
      type_name = param_type;
    }
    descriptor.addMember(meta::value_type_of(m.kind), size, size, 1, static_cast<int>(m.offset), type_name,
                         field.wire_names[i], query || m.key);
  }
}

}  // namespace VeloBase
