#pragma once
// Member metadata of API structures and wire fields, generated from member lists. Nothing
// here names an API: each API core declares its lists and instantiates the metadata with its
// own namespace.
//
// Member lists. A structure or wire field S is one list macro whose rows are
//   V(S, Member, Typedef)   a scalar member of the API's scalar type Typedef (char, short,
//                           int, long long or double underneath)
//   T(S, Member, N)         a text member, char[N], NUL-terminated
//   U(S, Member)            (wire lists only) an unsigned 16-bit field id
// A V or T row may add what the field dictionary says of the member beyond its declaration:
//   DTYPE(TypeName)         its dictionary type name, where it is not the default: for V the
//                           typedef without its leading "TVelo" (TVeloZephPriceType ->
//                           ZephPriceType), for T Zeph<Member>Type
//   DKEY                    the member belongs to the key of the message field carrying the list
// e.g. T(S, TradingDay, 9, DTYPE(ZephDateType) DKEY). Declarations ignore them.
// API structures: VELO_MEMBERS_<S>(S, V, T). Wire fields: their own list with (S, V, T, U).
//
// How an API core with namespace NS (e.g. VELOLEV1API) uses this header, in its own headers:
//   1. A registry list:      #define MYAPI_STRUCTS(X) X(CMyFirstField) X(CMySecondField) ...
//   2. The records:          namespace NS { VELO_DEFINE_STRUCTS(MYAPI_STRUCTS) }
//   3. A scalar describer naming the API's namespace in error texts, and the metadata, at
//      global scope:
//        #define MYAPI_DESCRIBE_SCALAR(S, M, Type, ...) VELO_DESCRIBE_QUALIFIED("NS", S, M, Type, __VA_ARGS__)
//        #define MYAPI_META(S) VELO_DEFINE_STRUCT_META(NS, S, MYAPI_DESCRIBE_SCALAR)
//        MYAPI_STRUCTS(MYAPI_META)
//      (the "NS" text comes from the module's identity header, written once there).
//   4. The registry in registry order, in a namespace of the API's own:
//        #define MYAPI_INFO(S) &::VeloBase::meta::StructMeta<::NS::S>::info,
//        inline constexpr const ::VeloBase::meta::StructInfo* kStructs[] = {MYAPI_STRUCTS(MYAPI_INFO)};
// StructMeta<S>::info is then the StructInfo of S, members in declaration order. Wire fields
// get a FieldInfo the same way: MemberList<F>::members from their list (VELO_DESCRIBE_AS_DECLARED
// for V, VELO_DESCRIBE_TEXT for T, VELO_DESCRIBE_U16 for U) and FieldMeta<F>::info, with
// WireNames<MemberList<F>, naming> for the names the field dictionary gives the members.
// describe_field (fields/fielddescriptor.h) turns a FieldInfo into a FieldDescriptor; a
// module's field dictionary registers its fields with it (fields/fielddictionary.h). Every
// expander a list is handed takes the row's annotations as trailing arguments (`...`).

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "datastruct/valuetype.h"

namespace VeloBase::meta {

// How a member is stored. Text is char[N] holding NUL-terminated text.
enum class Kind : std::uint8_t { Text, Char, Short, Int, Int64, Double, UInt16 };

const char* kind_name(Kind kind);

// The dictionary value type of a member of that kind.
constexpr ValueType value_type_of(Kind kind) {
  switch (kind) {
    case Kind::Text: return VT_STRING;
    case Kind::Char: return VT_CHAR;
    case Kind::Short: return VT_INT16;
    case Kind::Int: return VT_INT32;
    case Kind::Int64: return VT_INT64;
    case Kind::Double: return VT_DOUBLE;
    case Kind::UInt16: return VT_UINT16;
  }
  return VT_STRING;
}

// What the field dictionary says of a member: its type name and its key flag. A list row's
// DTYPE(...) and DKEY apply to the default.
struct Dict {
  const char* type;
  bool key = false;
  constexpr Dict typed(const char* name) const { return {name, key}; }
  constexpr Dict keyed() const { return {type, true}; }
};

// The default dictionary type name of a scalar of that typedef: without a leading "TVelo".
constexpr const char* dictionary_type_of(const char* declared) {
  return std::string_view(declared).starts_with("TVelo") ? declared + 5 : declared;
}

struct MemberInfo {
  const char* name;          // member name, exact spelling
  Kind kind;
  std::uint32_t offset;      // byte offset in the record (natural alignment)
  std::uint32_t size;        // bytes; N for char[N]
  const char* type_name;     // declared type: the API's typedef, or "char [N]" for text
  const char* error_type;    // the type as error texts name it: "<namespace>::<typedef>", "char [N]"
  const char* dict_type;     // the field dictionary's type name, e.g. "ZephDateType"
  bool key;                  // part of the key of the message field carrying the list
};

struct StructInfo {
  const char* name;          // the structure's name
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

// StructMeta<S>: members[] and info (StructInfo) of an API structure S.
template <class S>
struct StructMeta;

// Position of `info` in a registry, or the registry's size.
constexpr std::size_t index_in(std::span<const StructInfo* const> registry, const StructInfo* info) {
  for (std::size_t i = 0; i < registry.size(); ++i)
    if (registry[i] == info) return i;
  return registry.size();
}

constexpr const StructInfo* find_in(std::span<const StructInfo* const> registry, std::string_view name) {
  for (const StructInfo* s : registry)
    if (name == s->name) return s;
  return nullptr;
}

// ---- Wire fields

// What a wire field is to its API: a message field, or a query's envelope, parameter or
// result set. A query parameter and another query's result set can share an id.
enum class Role : std::uint8_t { Message, QueryEnvelope, QueryParam, QuerySet };
// The names members have in the field dictionary: as declared, PARAM1..PARAMn, upper case.
enum class Naming : std::uint8_t { AsDeclared, Param, UpperCase };

struct FieldInfo {
  const char* name;                 // the wire field's name
  std::uint16_t id;                 // field id (leaf tag)
  std::uint32_t size;               // registered size = leaf length
  Role role;
  const StructInfo* api;            // API structure whose members it carries, or null
  const MemberInfo* members;        // wire order; MemberInfo::name is the C++ member name
  const char* const* wire_names;    // per member: its name in the field dictionary
  std::uint32_t member_count;

  constexpr std::span<const MemberInfo> member_list() const { return {members, member_count}; }
};

// Dictionary names of a member list: as declared, PARAM1..PARAMn, or upper case.
template <class List, Naming R>
struct WireNames {
  static constexpr std::size_t count = std::size(List::members);
  static constexpr std::size_t length(std::size_t i) {
    if constexpr (R == Naming::Param) return 5 + (i + 1 >= 10 ? 2 : 1);
    else return std::char_traits<char>::length(List::members[i].name);
  }
  static constexpr std::size_t chars = [] {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) n += length(i) + 1;
    return n;
  }();
  static constexpr std::array<char, chars> text = [] {
    std::array<char, chars> t{};
    std::size_t p = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if constexpr (R == Naming::Param) {
        for (char c : std::string_view("PARAM")) t[p++] = c;
        if (i + 1 >= 10) t[p++] = static_cast<char>('0' + (i + 1) / 10);
        t[p++] = static_cast<char>('0' + (i + 1) % 10);
      } else {
        for (const char* c = List::members[i].name; *c; ++c)
          t[p++] = (R == Naming::UpperCase && *c >= 'a' && *c <= 'z') ? static_cast<char>(*c - 'a' + 'A') : *c;
      }
      t[p++] = '\0';
    }
    return t;
  }();
  static constexpr std::array<const char*, count> names = [] {
    std::array<const char*, count> n{};
    std::size_t p = 0;
    for (std::size_t i = 0; i < count; ++i) {
      n[i] = text.data() + p;
      p += length(i) + 1;
    }
    return n;
  }();
};

template <class F>
struct MemberList;  // members[]: the MemberInfo of each member of wire field F, wire order
template <class F>
struct FieldMeta;   // info: the FieldInfo of wire field F

constexpr const FieldInfo* find_field_in(std::span<const FieldInfo* const> registry, std::uint16_t id,
                                         Role role) {
  for (const FieldInfo* f : registry)
    if (f->id == id && f->role == role) return f;
  return nullptr;
}

constexpr const FieldInfo* find_field_in(std::span<const FieldInfo* const> registry, std::string_view name) {
  for (const FieldInfo* f : registry)
    if (name == f->name) return f;
  return nullptr;
}

}  // namespace VeloBase::meta

// ---- Expanders for the member lists

// Dictionary annotations of a row (see the grammar above).
#define DTYPE(TypeName) .typed(#TypeName)
#define DKEY .keyed()

// Declarations of the record's members.
#define VELO_DECLARE_SCALAR(S, M, Type, ...) Type M;
#define VELO_DECLARE_TEXT(S, M, N, ...) char M[N];
#define VELO_DECLARE_U16(S, M) unsigned short M;

// The records of a registry list X(S), each declared from VELO_MEMBERS_<S>; used inside the
// API's namespace.
#define VELO_DEFINE_ONE_STRUCT(S) \
  struct S {                      \
    VELO_MEMBERS_##S(S, VELO_DECLARE_SCALAR, VELO_DECLARE_TEXT) \
  };
#define VELO_DEFINE_STRUCTS(LIST) LIST(VELO_DEFINE_ONE_STRUCT)

// One MemberInfo row; Dict is a ::VeloBase::meta::Dict expression.
#define VELO_MEMBER_INFO(S, M, TypeName, ErrorType, Dict)                                        \
  ::VeloBase::meta::MemberInfo{#M, ::VeloBase::meta::kind_of<decltype(S::M)>(), offsetof(S, M),  \
                               sizeof(S::M), TypeName, ErrorType, (Dict).type, (Dict).key},
#define VELO_SCALAR_DICT(Type, ...) (::VeloBase::meta::Dict{::VeloBase::meta::dictionary_type_of(#Type)} __VA_ARGS__)
// T rows: the declared type is "char [N]".
#define VELO_DESCRIBE_TEXT(S, M, N, ...) \
  VELO_MEMBER_INFO(S, M, "char [" #N "]", "char [" #N "]", (::VeloBase::meta::Dict{"Zeph" #M "Type"} __VA_ARGS__))
// V rows of an API structure: error texts name the type within the API's namespace NsText.
#define VELO_DESCRIBE_QUALIFIED(NsText, S, M, Type, ...) \
  VELO_MEMBER_INFO(S, M, #Type, NsText "::" #Type, VELO_SCALAR_DICT(Type, __VA_ARGS__))
// V rows of a wire field: the type as declared.
#define VELO_DESCRIBE_AS_DECLARED(S, M, Type, ...) \
  VELO_MEMBER_INFO(S, M, #Type, #Type, VELO_SCALAR_DICT(Type, __VA_ARGS__))
// U rows: a 16-bit field id.
#define VELO_DESCRIBE_U16(S, M) VELO_MEMBER_INFO(S, M, "UINT16", "UINT16", ::VeloBase::meta::Dict{"UINT16"})

// StructMeta of the structure NS::S, at global scope; DescribeScalar(S, M, Type) describes
// its V rows (usually VELO_DESCRIBE_QUALIFIED with the API's namespace text).
#define VELO_DEFINE_STRUCT_META(NS, S, DescribeScalar)                                    \
  template <>                                                                             \
  struct VeloBase::meta::StructMeta<::NS::S> {                                            \
    using type = ::NS::S;                                                                 \
    static constexpr MemberInfo members[] = {                                             \
        VELO_MEMBERS_##S(type, DescribeScalar, VELO_DESCRIBE_TEXT)};                      \
    static constexpr StructInfo info{#S, sizeof(type), alignof(type), members,            \
                                     static_cast<std::uint32_t>(std::size(members))};     \
  };

// The registry of an API's structures, written inside the API's `NS::meta` namespace with
// the API's X-list of structure names (unqualified names resolve to the API's namespace):
//   namespace NS::meta { VELO_DEFINE_STRUCT_REGISTRY(MY_STRUCTS) }
// gives kStructRegistry (in list order), all_structs(), struct_index<S>() and find_struct(name).
#define VELO_STRUCT_INFO_ADDRESS(S) &::VeloBase::meta::StructMeta<S>::info,
#define VELO_DEFINE_STRUCT_REGISTRY(LIST)                                                               \
  inline constexpr const ::VeloBase::meta::StructInfo* kStructRegistry[] = {LIST(VELO_STRUCT_INFO_ADDRESS)}; \
  inline constexpr std::span<const ::VeloBase::meta::StructInfo* const> all_structs() { return kStructRegistry; } \
  /* Position of S in all_structs(). */                                                                 \
  template <class S>                                                                                    \
  constexpr std::size_t struct_index() {                                                                \
    return ::VeloBase::meta::index_in(kStructRegistry, &::VeloBase::meta::StructMeta<S>::info);          \
  }                                                                                                     \
  constexpr const ::VeloBase::meta::StructInfo* find_struct(std::string_view name) {                    \
    return ::VeloBase::meta::find_in(kStructRegistry, name);                                            \
  }

// MemberList and FieldMeta of a wire field, at global scope: Type is the field's type, fully
// qualified (::NS::F), Name its name text, then id, registered size, Role, the StructInfo
// address of the API structure it carries (or nullptr), Naming, and the member rows, e.g.
//   VELO_DEFINE_FIELD_META(::NS::F, "F", 0x0106, 88, Role::Message, nullptr, Naming::AsDeclared,
//                          MY_LIST_OF_F(::NS::F, VELO_DESCRIBE_AS_DECLARED, VELO_DESCRIBE_TEXT,
//                                       VELO_DESCRIBE_U16))
#define VELO_DEFINE_FIELD_META(Type, Name, Id, Size, RoleV, Api, NamingV, ...)                       \
  template <>                                                                                        \
  struct VeloBase::meta::MemberList<Type> {                                                          \
    static constexpr MemberInfo members[] = {__VA_ARGS__};                                           \
  };                                                                                                 \
  template <>                                                                                        \
  struct VeloBase::meta::FieldMeta<Type> {                                                           \
    using Names = WireNames<MemberList<Type>, NamingV>;                                              \
    static constexpr FieldInfo info{Name, (Id), (Size), RoleV, Api, MemberList<Type>::members,       \
                                    Names::names.data(),                                            \
                                    static_cast<std::uint32_t>(std::size(MemberList<Type>::members))}; \
  };
