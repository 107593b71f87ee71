/*
 * Expands the wire field list a second time, now to describe the structs that lev1_wire_fields.h
 * declares from it. The macros produce one FieldMeta per field, the registry collects pointers to
 * them in list order, and the lookups search that registry. A compile-time check then compares the
 * descriptions with the type table, so a list entry that does not fit stops the build.
 */
#pragma once
// Metadata of the level-1 wire fields, all compile-time constants:
//   VeloBase::meta::FieldMeta<F>::info   FieldInfo: name, field id, registered size, the API
//                                        record it carries (or null), members in wire order
//   all_wire_fields()                    every field, in ascending field id
//   find_wire_field(id) / find_wire_field(name)

#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

#include "fields/field_types.h"
#include "fields/member_meta.h"
#include "level1api/VeloZephXMdApiStructMeta.h"
#include "level1api/lev1_wire_fields.h"

// The list is expanded at global scope, so each field is named by its full path.
#define VELO_LEV1_WIRE_NS ::VELOLEV1API::wire::
#define VELO_LEV1_WIRE_API(F, A) \
  VELO_MEMBERS_##A(VELO_LEV1_WIRE_NS F, VELO_DESCRIBE_AS_DECLARED, VELO_DESCRIBE_TEXT)
#define VELO_LEV1_WIRE_OWN(F) \
  VELO_WIRE_MEMBERS_##F(VELO_LEV1_WIRE_NS F, VELO_DESCRIBE_AS_DECLARED, VELO_DESCRIBE_TEXT, VELO_DESCRIBE_U16)
#define VELO_LEV1_API_INFO(A) &::VeloBase::meta::StructMeta<::VELOLEV1API::A>::info
#define VELO_LEV1_WIRE_META(F, Id, Size, Api, ...)                                              \
  VELO_DEFINE_FIELD_META(VELO_LEV1_WIRE_NS F, #F, Id, Size, Role::Message, Api, Naming::AsDeclared, \
                         __VA_ARGS__)

#define VELO_LEV1_META_API(F, Id, Size, A) VELO_LEV1_WIRE_META(F, Id, Size, VELO_LEV1_API_INFO(A), VELO_LEV1_WIRE_API(F, A))
// The request id is described ahead of the API record's members because the struct declares it
// first; the member list has to follow the wire order.
#define VELO_LEV1_META_REQ_FIRST(F, Id, Size, A)                                                      \
  VELO_LEV1_WIRE_META(F, Id, Size, VELO_LEV1_API_INFO(A),                                             \
                      VELO_DESCRIBE_AS_DECLARED(VELO_LEV1_WIRE_NS F, UserRequestID, TVeloZephRequestIDType) \
                      VELO_LEV1_WIRE_API(F, A))
// These fields carry no API record, hence the null. The variadic tail absorbs the full record's
// name that part fields bring along.
#define VELO_LEV1_META_OWN(F, Id, Size, ...) VELO_LEV1_WIRE_META(F, Id, Size, nullptr, VELO_LEV1_WIRE_OWN(F))
VELO_LEV1_FIELDS(VELO_LEV1_META_API, VELO_LEV1_META_REQ_FIRST, VELO_LEV1_META_OWN, VELO_LEV1_META_OWN)
#undef VELO_LEV1_META_API
#undef VELO_LEV1_META_REQ_FIRST
#undef VELO_LEV1_META_OWN
#undef VELO_LEV1_WIRE_META
#undef VELO_LEV1_API_INFO
#undef VELO_LEV1_WIRE_OWN
#undef VELO_LEV1_WIRE_API
#undef VELO_LEV1_WIRE_NS

namespace VELOLEV1API::wire {

using VeloBase::meta::FieldInfo;
using VeloBase::meta::FieldMeta;
using VeloBase::meta::MemberInfo;

// The four field shapes differ in their arguments, but the registry needs only the name, so one
// macro serves them all.
#define VELO_LEV1_INFO_OF(F, ...) &FieldMeta<F>::info,
inline constexpr const FieldInfo* kWireFieldRegistry[] = {
    VELO_LEV1_FIELDS(VELO_LEV1_INFO_OF, VELO_LEV1_INFO_OF, VELO_LEV1_INFO_OF, VELO_LEV1_INFO_OF)};
#undef VELO_LEV1_INFO_OF

inline constexpr std::span<const FieldInfo* const> all_wire_fields() { return kWireFieldRegistry; }

constexpr const FieldInfo* find_wire_field(std::uint16_t id) {
  return VeloBase::meta::find_field_in(kWireFieldRegistry, id, VeloBase::meta::Role::Message);
}

constexpr const FieldInfo* find_wire_field(std::string_view name) {
  return VeloBase::meta::find_field_in(kWireFieldRegistry, name);
}

// Every wire member's dictionary type stands in the type table with the member's value type and
// size, no member is a key member, and the ids ascend.
constexpr bool dictionary_is_consistent() {
  // Starting from 0 with a strict comparison refuses id 0 and repeated ids as well as descending
  // ones.
  std::uint32_t previous_id = 0;
  for (const FieldInfo* field : kWireFieldRegistry) {
    if (field->id <= previous_id) return false;
    previous_id = field->id;
    for (const MemberInfo& m : field->member_list()) {
      // Stays false when the type table has no entry of that name, so an unknown dictionary type
      // fails like a wrong size or value type.
      bool typed = false;
      for (const VeloBase::FieldType& t : VeloBase::kFieldTypes)
        if (std::string_view(t.name) == m.dict_type)
          typed = t.type == VeloBase::meta::value_type_of(m.kind) && t.size == static_cast<int>(m.size);
      if (!typed || m.key) return false;
    }
  }
  return true;
}
static_assert(dictionary_is_consistent(), "wire members typed by the type table, no key member, ids ascending");

}  // namespace VELOLEV1API::wire
