#pragma once
// Metadata of the level-2 structures, all compile-time constants, on the shared member
// metadata (fields/member_meta.h):
//   StructMeta<S>::info   StructInfo, members in declaration order
//   all_structs()         every structure in registry order
//   find_struct(name)
// A member declared with a text value type (a char array) is named 'char [N]' in error texts,
// as every text member is; the others by their value type within the namespace.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>

#include "fields/member_meta.h"
#include "level2api/VeloZephLev2MdApiStruct.h"
#include "level2api/identity.h"

namespace VELOLEV2API::meta {

using VeloBase::meta::Kind;
using VeloBase::meta::MemberInfo;
using VeloBase::meta::StructInfo;
using VeloBase::meta::StructMeta;

// "char [N]" as a constant text.
template <std::size_t N>
struct CharArrayName {
  static constexpr std::size_t digits = [] {
    std::size_t d = 1;
    for (std::size_t v = N; v >= 10; v /= 10) ++d;
    return d;
  }();
  static constexpr std::array<char, 7 + digits + 1> text = [] {
    std::array<char, 7 + digits + 1> t{};
    const char head[] = "char [";
    for (std::size_t i = 0; i < 6; ++i) t[i] = head[i];
    std::size_t v = N;
    for (std::size_t i = 0; i < digits; ++i, v /= 10) t[6 + digits - 1 - i] = static_cast<char>('0' + v % 10);
    t[6 + digits] = ']';
    return t;
  }();
};

// The type error texts name: 'char [N]' for a text member, else the qualified value type.
template <class T>
constexpr const char* error_type_name(const char* qualified) {
  if constexpr (std::is_array_v<T>) return CharArrayName<std::extent_v<T>>::text.data();
  else return qualified;
}

}  // namespace VELOLEV2API::meta

#define VELO_L2_DESCRIBE_MEMBER(S, M, Type, ...)                                                      \
  VELO_MEMBER_INFO(S, M, #Type,                                                                      \
                   ::VELOLEV2API::meta::error_type_name<decltype(S::M)>(VELO_L2_NAMESPACE_TEXT "::" #Type), \
                   VELO_SCALAR_DICT(Type, __VA_ARGS__))

#define VELO_L2_STRUCT_META(S) VELO_DEFINE_STRUCT_META(VELOLEV2API, S, VELO_L2_DESCRIBE_MEMBER)
VELO_L2_STRUCTS(VELO_L2_STRUCT_META)
#undef VELO_L2_STRUCT_META

namespace VELOLEV2API::meta {

VELO_DEFINE_STRUCT_REGISTRY(VELO_L2_STRUCTS)

}  // namespace VELOLEV2API::meta
