#pragma once
// Member metadata shared by the API structures and the wire fields of the order-entry module:
// one MemberInfo per member, generated from the member lists, never written by hand.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

namespace ZIVOZUVUVERU::meta {

// How a member is stored. Text is char[N] holding NUL-terminated GB2312 text.
enum class Kind : std::uint8_t { Text, Char, Short, Int, Int64, Double, UInt16 };

const char* kind_name(Kind kind);

struct MemberInfo {
  const char* name;          // member name, exact spelling
  Kind kind;
  std::uint32_t offset;      // byte offset in the record (natural alignment)
  std::uint32_t size;        // bytes; N for char[N]
  const char* type_name;     // declared type: "TVeloZephPriceType", or "char [N]" for text
  const char* error_type;    // the type as error texts name it: "ZIVOZUVUVERU::TVeloZephPriceType", "char [N]"
};

struct StructInfo {
  const char* name;          // "CVeloZephInputOrderField"
  std::uint32_t size;        // sizeof the record
  std::uint32_t align;       // alignof the record
  const MemberInfo* members; // declaration order
  std::uint32_t member_count;

  constexpr std::span<const MemberInfo> member_list() const { return {members, member_count}; }
  // The member of that name, or null.
  constexpr const MemberInfo* find(std::string_view member) const {
    for (const MemberInfo& m : member_list())
      if (member == m.name) return &m;
    return nullptr;
  }
};

template <class T>
constexpr Kind kind_of() {
  if constexpr (std::is_array_v<T>) {
    static_assert(std::is_same_v<std::remove_extent_t<T>, char> && std::rank_v<T> == 1,
                  "text members are one-dimensional char arrays");
    return Kind::Text;
  } else if constexpr (std::is_same_v<T, char>) {
    return Kind::Char;
  } else if constexpr (std::is_same_v<T, short>) {
    return Kind::Short;
  } else if constexpr (std::is_same_v<T, int>) {
    return Kind::Int;
  } else if constexpr (std::is_same_v<T, long long>) {
    return Kind::Int64;
  } else if constexpr (std::is_same_v<T, double>) {
    return Kind::Double;
  } else if constexpr (std::is_same_v<T, unsigned short>) {
    return Kind::UInt16;
  } else {
    static_assert(sizeof(T) == 0, "unsupported member type");
  }
}

}  // namespace ZIVOZUVUVERU::meta

// Expanders for the member lists. A list calls V(S, Member, Typedef) for a scalar,
// T(S, Member, N) for a char[N] text and, in wire lists, U(S, Member) for a 16-bit field id.
#define VELO_DECLARE_SCALAR(S, M, Type) Type M;
#define VELO_DECLARE_TEXT(S, M, N) char M[N];
#define VELO_DECLARE_U16(S, M) unsigned short M;

#define VELO_DESCRIBE_SCALAR(S, M, Type)                                                  \
  ::ZIVOZUVUVERU::meta::MemberInfo{#M, ::ZIVOZUVUVERU::meta::kind_of<decltype(S::M)>(),    \
                                   offsetof(S, M), sizeof(S::M), #Type, "ZIVOZUVUVERU::" #Type},
#define VELO_DESCRIBE_TEXT(S, M, N)                                                      \
  ::ZIVOZUVUVERU::meta::MemberInfo{#M, ::ZIVOZUVUVERU::meta::kind_of<decltype(S::M)>(),    \
                                   offsetof(S, M), sizeof(S::M), "char [" #N "]", "char [" #N "]"},
