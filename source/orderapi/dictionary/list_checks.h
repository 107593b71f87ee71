#pragma once
// Compile-time helpers of the units that declare member lists: the registry's row of a field,
// a member list's agreement with the type table, and a scalar for each dictionary type name.
#include <cstdint>
#include <span>
#include <string_view>

#include "fields/field_types.h"
#include "fields/member_meta.h"

namespace ZIVOZUVUVERU::dictionary {

// The id, registered size and member count the registry gives a field.
struct RegistryRow {
  std::uint16_t id;
  std::uint32_t size;
  std::uint32_t members;
  std::string_view name;
};
// X for the registry lists (*_registry.def): F(Id, Name, Size, Members).
#define VELO_REGISTRY_ROW(Id, Name, Size, Members) ::ZIVOZUVUVERU::dictionary::RegistryRow{Id, Size, Members, #Name},

// Whether the registry holds the field `name`. (Rows are found by name, never told by a null
// test on an address: such a test is no constant under the sanitizers.)
constexpr bool holds(std::span<const RegistryRow> registry, std::string_view name) {
  for (const RegistryRow& row : registry)
    if (row.name == name) return true;
  return false;
}

// The row of the field `name`; a name the registry lacks stops the build.
constexpr const RegistryRow& registered(std::span<const RegistryRow> registry, std::string_view name) {
  for (const RegistryRow& row : registry)
    if (row.name == name) return row;
  throw "a field that the registry does not hold";
}

// Each member's dictionary type name stands for the value type and size the type table gives it.
// A type name the table lacks disagrees, unless `unknown_agrees`.
constexpr bool agrees_with_type_table(std::span<const VeloBase::meta::MemberInfo> members,
                                      bool unknown_agrees = false) {
  for (const VeloBase::meta::MemberInfo& m : members) {
    const int i = VeloBase::field_type_index(m.dict_type);
    if (i < 0) {
      if (unknown_agrees) continue;
      return false;
    }
    const VeloBase::FieldType& t = VeloBase::kFieldTypes[i];
    if (t.type != VeloBase::meta::value_type_of(m.kind) || t.size != static_cast<int>(m.size)) return false;
  }
  return true;
}

// A scalar of each dictionary type name, TVelo<TypeName>, as the type table gives it (where the
// API has a typedef of that name it is the same type). Records declared from the base-data lists
// see them with `using namespace scalars;`.
namespace scalars {
template <VeloBase::ValueType Type, int Size>
struct ScalarOf;
template <> struct ScalarOf<VeloBase::VT_CHAR, 1> { using type = char; };
template <> struct ScalarOf<VeloBase::VT_INT16, 2> { using type = short; };
template <> struct ScalarOf<VeloBase::VT_UINT16, 2> { using type = unsigned short; };
template <> struct ScalarOf<VeloBase::VT_INT32, 4> { using type = int; };
template <> struct ScalarOf<VeloBase::VT_INT64, 8> { using type = long long; };
template <> struct ScalarOf<VeloBase::VT_DOUBLE, 8> { using type = double; };
template <int Size> struct ScalarOf<VeloBase::VT_STRING, Size> { using type = char[Size]; };
#define VELO_DICTIONARY_SCALAR(Name, Type, Size) using TVelo##Name = ScalarOf<VeloBase::Type, Size>::type;
VELO_FIELD_TYPES(VELO_DICTIONARY_SCALAR)
#undef VELO_DICTIONARY_SCALAR
}  // namespace scalars

}  // namespace ZIVOZUVUVERU::dictionary
