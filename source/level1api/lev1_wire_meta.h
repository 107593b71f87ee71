#pragma once
// Metadata of the 66 level-1 wire fields, all compile-time constants:
//   VeloBase::meta::FieldMeta<F>::info   FieldInfo: name, field id, registered size, the API
//                                        record it carries (or null), members in wire order
//   all_wire_fields()                    every field, in ascending field id
//   find_wire_field(id) / find_wire_field(name)
//   dictionary_type(member)              the dictionary's type name, value type and size of a
//                                        member; dictionary_type_name(member info) for describe_field

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

#include "fields/member_meta.h"
#include "level1api/VeloZephXMdApiStructMeta.h"
#include "level1api/data/dictionary_types.def"
#include "level1api/lev1_wire_fields.h"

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
#define VELO_LEV1_META_REQ_FIRST(F, Id, Size, A)                                                      \
  VELO_LEV1_WIRE_META(F, Id, Size, VELO_LEV1_API_INFO(A),                                             \
                      VELO_DESCRIBE_AS_DECLARED(VELO_LEV1_WIRE_NS F, UserRequestID, TVeloZephRequestIDType) \
                      VELO_LEV1_WIRE_API(F, A))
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

// ---- The dictionary's type names

struct DictionaryType {
  const char* name;  // "ZephPriceType"
  VeloBase::ValueType value_type;
  std::uint32_t size;
};

inline constexpr DictionaryType kDictionaryTypes[] = {
#define VELO_LEV1_DICT_TYPE(Name, Vt, Size) {#Name, ::VeloBase::Vt, Size},
    VELO_LEV1_DICT_TYPES(VELO_LEV1_DICT_TYPE)
#undef VELO_LEV1_DICT_TYPE
};

struct MemberTypeRow {
  const char* member;
  const char* type;
};
inline constexpr MemberTypeRow kMemberTypes[] = {
#define VELO_LEV1_MEMBER_TYPE(Member, Type) {#Member, #Type},
    VELO_LEV1_DICT_MEMBER_TYPES(VELO_LEV1_MEMBER_TYPE)
#undef VELO_LEV1_MEMBER_TYPE
};

// Position in kDictionaryTypes of a member name's type, or -1 for a name no level-1 field carries.
constexpr int dictionary_type_index(std::string_view member) {
  for (const MemberTypeRow& row : kMemberTypes) {
    if (member != row.member) continue;
    for (std::size_t i = 0; i < std::size(kDictionaryTypes); ++i)
      if (std::string_view(kDictionaryTypes[i].name) == row.type) return static_cast<int>(i);
  }
  return -1;
}

// The dictionary type of a member name, or null.
constexpr const DictionaryType* dictionary_type(std::string_view member) {
  const int index = dictionary_type_index(member);
  return index < 0 ? nullptr : &kDictionaryTypes[index];
}

// The type name the level-1 dictionary gives a wire member (a MemberTypeName hook).
const char* dictionary_type_name(const MemberInfo& member);

// Every wire member has a dictionary type of its own kind and size, and the ids ascend.
constexpr bool dictionary_is_consistent() {
  std::uint32_t previous_id = 0;
  for (const FieldInfo* field : kWireFieldRegistry) {
    if (field->id <= previous_id) return false;
    previous_id = field->id;
    for (const MemberInfo& m : field->member_list()) {
      const int index = dictionary_type_index(m.name);
      if (index < 0) return false;
      const DictionaryType& type = kDictionaryTypes[index];
      if (type.size != m.size || type.value_type != VeloBase::meta::value_type_of(m.kind)) return false;
    }
  }
  return true;
}
static_assert(dictionary_is_consistent(), "every wire member has its dictionary type; ids ascend");
static_assert(std::size(kWireFieldRegistry) == 66);

}  // namespace VELOLEV1API::wire
