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

namespace ZIVOZUVUVERU::meta {

template <class S>
struct StructMeta;

#define VELO_DEFINE_STRUCT_META(S)                                                          \
  template <>                                                                               \
  struct StructMeta<::ZIVOZUVUVERU::S> {                                                    \
    using type = ::ZIVOZUVUVERU::S;                                                         \
    static constexpr MemberInfo members[] = {                                               \
        VELO_MEMBERS_##S(type, VELO_DESCRIBE_SCALAR, VELO_DESCRIBE_TEXT)};                  \
    static constexpr StructInfo info{#S, sizeof(type), alignof(type), members,              \
                                     static_cast<std::uint32_t>(std::size(members))};       \
  };
VELO_ORDER_STRUCTS(VELO_DEFINE_STRUCT_META)
#undef VELO_DEFINE_STRUCT_META

#define VELO_STRUCT_INFO_ADDRESS(S) &StructMeta<::ZIVOZUVUVERU::S>::info,
inline constexpr const StructInfo* kStructRegistry[] = {VELO_ORDER_STRUCTS(VELO_STRUCT_INFO_ADDRESS)};
#undef VELO_STRUCT_INFO_ADDRESS

inline constexpr std::span<const StructInfo* const> all_structs() { return kStructRegistry; }

// Position of S in all_structs().
template <class S>
constexpr std::size_t struct_index() {
  for (std::size_t i = 0; i < std::size(kStructRegistry); ++i)
    if (kStructRegistry[i] == &StructMeta<S>::info) return i;
  return std::size(kStructRegistry);
}

constexpr const StructInfo* find_struct(std::string_view name) {
  for (const StructInfo* s : kStructRegistry)
    if (name == s->name) return s;
  return nullptr;
}

}  // namespace ZIVOZUVUVERU::meta
