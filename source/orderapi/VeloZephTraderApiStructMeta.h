#pragma once
// Metadata of the 126 API structures, all compile-time constants:
//   StructMeta<S>::members    MemberInfo per member, declaration order
//   StructMeta<S>::info       StructInfo (name, size, alignment, members)
//   all_structs()             every structure's StructInfo, in registry order
//   find_struct(name)         lookup by structure name
// Consumers iterate these instead of naming members; the member lists in orderapi/data/
// stay the only place that spells members out.

#include <cstddef>
#include <iterator>
#include <span>
#include <string_view>

#include "orderapi/VeloZephTraderApiStruct.h"
#include "orderapi/member_meta.h"

#define VELO_ORDER_STRUCT_META(S) VELO_DEFINE_STRUCT_META(ZIVOZUVUVERU, S, VELO_ORDER_DESCRIBE_SCALAR)
VELO_ORDER_STRUCTS(VELO_ORDER_STRUCT_META)
#undef VELO_ORDER_STRUCT_META

namespace ZIVOZUVUVERU::meta {

#define VELO_STRUCT_INFO_ADDRESS(S) &StructMeta<::ZIVOZUVUVERU::S>::info,
inline constexpr const StructInfo* kStructRegistry[] = {VELO_ORDER_STRUCTS(VELO_STRUCT_INFO_ADDRESS)};
#undef VELO_STRUCT_INFO_ADDRESS

inline constexpr std::span<const StructInfo* const> all_structs() { return kStructRegistry; }

// Position of S in all_structs().
template <class S>
constexpr std::size_t struct_index() {
  return VeloBase::meta::index_in(kStructRegistry, &StructMeta<S>::info);
}

constexpr const StructInfo* find_struct(std::string_view name) {
  return VeloBase::meta::find_in(kStructRegistry, name);
}

}  // namespace ZIVOZUVUVERU::meta
