/*
 * Turns macro field lists into constexpr tables that describe the wire structs. A list hands its
 * entries to the VELO_META_* macros, which specialise MemberList with the members in wire order
 * and then FieldMeta, whose info points at those members and at the names WireNames generates from
 * them. The same lists are expanded again into kWireFieldRegistry, which the lookup functions
 * scan, so an entry added to a list gets both its metadata and its registry slot. Everything has
 * static storage, so the pointers and spans handed out stay valid for the whole program.
 */
#pragma once
// Metadata of the order-entry wire fields, all compile-time constants:
//   FieldMeta<F>::info   FieldInfo: name, field id, registered size, role, members in wire
//                        order (MemberInfo, named as the C++ members) and the name each
//                        member has in the field dictionary (PARAM<k>, upper-case columns)
//   all_wire_fields()    every field: the Zeph message fields in ascending id, the query
//                        envelopes, then Param and Set of each query in operation order
//   find_wire_field(id, role) / find_wire_field(name)
// A query Param and another query's Set can share an id; the role tells them apart.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include "fields/order/order_wire_fields.h"
#include "orderapi/VeloZephTraderApiStructMeta.h"

namespace ZIVOZUVUVERU::wire {

using meta::Kind;
using meta::MemberInfo;
using meta::StructInfo;

// Second half of the lookup key, next to the id. The expander macro fixes it, so a field's role
// follows from the list it is in.
enum class Role : std::uint8_t { Message, QueryEnvelope, QueryParam, QuerySet };
// Selects how WireNames spells a member. Param ignores the member's own name and numbers it by
// position from 1; UpperCase raises a-z and keeps other characters, so UserRequestID would become
// USERREQUESTID.
enum class Naming : std::uint8_t { AsDeclared, Param, UpperCase };

// Holds borrowed pointers into static arrays, so a copy is cheap and stays valid. members and
// wire_names run in parallel: entry i of both is the same member, and member_count bounds both.
struct FieldInfo {
  const char* name;                 // "ZephInputOrderField", "QrySearchOrderSet"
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
  // Length without the terminator. It must agree with what text writes for the same member,
  // because names steps through the buffer by length(i) + 1. For Param, i = 8 gives 6 (PARAM9) and
  // i = 9 gives 7 (PARAM10).
  static constexpr std::size_t length(std::size_t i) {
    if constexpr (R == Naming::Param) return 5 + (i + 1 >= 10 ? 2 : 1);
    else return std::char_traits<char>::length(List::members[i].name);
  }
  // Exact buffer size, one terminator per name included. Twelve Param names need 9 * 7 + 3 * 8 =
  // 87 characters. A size too small for the writes in text would stop the build, since an
  // out-of-range write is not a constant expression.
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
        // Position 12 (i = 11) writes 12 / 10 = 1 here and 12 % 10 = 2 next. Two digits are the
        // limit of this scheme and of length(), so a Param list must stay within 99 members.
        if (i + 1 >= 10) t[p++] = static_cast<char>('0' + (i + 1) / 10);
        t[p++] = static_cast<char>('0' + (i + 1) % 10);
      } else {
        for (const char* c = List::members[i].name; *c; ++c)
          t[p++] = (R == Naming::UpperCase && *c >= 'a' && *c <= 'z') ? static_cast<char>(*c - 'a' + 'A') : *c;
      }
      // The terminator makes each name a C string of its own inside the shared buffer.
      t[p++] = '\0';
    }
    return t;
  }();
  // Start of each name in text. With Param naming, PARAM1 is at 0, PARAM2 at 7, PARAM10 at 63 and
  // PARAM11 at 71. The pointers can be constants because text has static storage.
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

// Both primary templates are only declared, so using a type that no list has described fails to
// compile instead of yielding empty metadata.
template <class F>
struct MemberList;  // members[]: the MemberInfo of each member of F, wire order
template <class F>
struct FieldMeta;   // info: the FieldInfo of F

}  // namespace ZIVOZUVUVERU::wire

// Wire expanders: a wire member's error_type is its type name as declared.
#define VELO_WIRE_DESCRIBE_SCALAR(S, M, Type)                                                   \
  ::ZIVOZUVUVERU::meta::MemberInfo{#M, ::ZIVOZUVUVERU::meta::kind_of<decltype(S::M)>(),          \
                                   offsetof(S, M), sizeof(S::M), #Type, #Type},
// Reports UINT16 for both type names, whatever type the member is declared with; kind, offset and
// size still come from the declaration.
#define VELO_WIRE_DESCRIBE_U16(S, M)                                                            \
  ::ZIVOZUVUVERU::meta::MemberInfo{#M, ::ZIVOZUVUVERU::meta::kind_of<decltype(S::M)>(),          \
                                   offsetof(S, M), sizeof(S::M), "UINT16", "UINT16"},
// Mixes two sources: offset, size and kind come from the wire struct S, the type name from the
// member of the same name in API struct A. The lookup runs at compile time, so a null result from
// find would break the build rather than leave a bad entry.
#define VELO_WIRE_DESCRIBE_COLUMN(S, A, M, Offset)                                              \
  ::ZIVOZUVUVERU::meta::MemberInfo{#M, ::ZIVOZUVUVERU::meta::kind_of<decltype(S::M)>(),          \
                                   offsetof(S, M), sizeof(S::M),                                 \
                                   ::ZIVOZUVUVERU::meta::StructMeta<A>::info.find(#M)->type_name, \
                                   ::ZIVOZUVUVERU::meta::StructMeta<A>::info.find(#M)->type_name},

namespace ZIVOZUVUVERU::wire {

// Walks the member list of API struct A but applies it to wire struct F, so F must declare members
// with the same names. Offsets are those in F, which can differ from A once a request id is placed
// in front.
#define VELO_WIRE_API(F, A) VELO_MEMBERS_##A(F, VELO_WIRE_DESCRIBE_SCALAR, VELO_DESCRIBE_TEXT)
#define VELO_WIRE_REQUEST_ID(F) VELO_WIRE_DESCRIBE_SCALAR(F, UserRequestID, TVeloZephRequestIDType)

// The variadic part is a run of initialisers that each bring their own trailing comma. That is why
// callers place several lists side by side with no separator, and why a new describe macro must
// end in a comma too. Id and Size are stored as given and are not compared with sizeof(F) here.
#define VELO_WIRE_META(F, Id, Size, RoleV, Api, NamingV, ...)                               \
  template <>                                                                               \
  struct MemberList<F> {                                                                    \
    static constexpr MemberInfo members[] = {__VA_ARGS__};                                  \
  };                                                                                        \
  template <>                                                                               \
  struct FieldMeta<F> {                                                                     \
    using Names = WireNames<MemberList<F>, NamingV>;                                        \
    static constexpr FieldInfo info{#F, (Id), (Size), RoleV, Api, MemberList<F>::members,   \
                                    Names::names.data(),                                   \
                                    static_cast<std::uint32_t>(std::size(MemberList<F>::members))}; \
  };

#define VELO_API_INFO(A) &::ZIVOZUVUVERU::meta::StructMeta<::ZIVOZUVUVERU::A>::info

#define VELO_META_Z_API(F, Id, Size, A) \
  VELO_WIRE_META(F, Id, Size, Role::Message, VELO_API_INFO(A), Naming::AsDeclared, VELO_WIRE_API(F, A))
// The three REQ variants differ in where UserRequestID stands: before, after or between the API
// members. The choice must match the struct's layout, because the position in members is the wire
// order.
#define VELO_META_Z_REQ_FIRST(F, Id, Size, A, At)                                   \
  VELO_WIRE_META(F, Id, Size, Role::Message, VELO_API_INFO(A), Naming::AsDeclared, \
                 VELO_WIRE_REQUEST_ID(F) VELO_WIRE_API(F, A))
#define VELO_META_Z_REQ_LAST(F, Id, Size, A, At)                                    \
  VELO_WIRE_META(F, Id, Size, Role::Message, VELO_API_INFO(A), Naming::AsDeclared, \
                 VELO_WIRE_API(F, A) VELO_WIRE_REQUEST_ID(F))
#define VELO_META_Z_REQ_SPLIT(F, Id, Size, A, At)                                             \
  VELO_WIRE_META(F, Id, Size, Role::Message, VELO_API_INFO(A), Naming::AsDeclared,           \
                 VELO_MEMBERS_##A##_HEAD(F, VELO_WIRE_DESCRIBE_SCALAR, VELO_DESCRIBE_TEXT)   \
                 VELO_WIRE_REQUEST_ID(F)                                                     \
                 VELO_MEMBERS_##A##_TAIL(F, VELO_WIRE_DESCRIBE_SCALAR, VELO_DESCRIBE_TEXT))
// For fields with no API counterpart: api is null, so users of FieldInfo must test it before
// following it.
#define VELO_META_Z_OWN(F, Id, Size)                                                 \
  VELO_WIRE_META(F, Id, Size, Role::Message, nullptr, Naming::AsDeclared,            \
                 VELO_WIRE_MEMBERS_##F(F, VELO_WIRE_DESCRIBE_SCALAR, VELO_DESCRIBE_TEXT, \
                                       VELO_WIRE_DESCRIBE_U16))
VELO_ZEPH_FIELDS(VELO_META_Z_API, VELO_META_Z_REQ_FIRST, VELO_META_Z_REQ_LAST, VELO_META_Z_REQ_SPLIT,
                 VELO_META_Z_OWN)

#define VELO_META_Q_ENV(F, Id, Size)                                                  \
  VELO_WIRE_META(F, Id, Size, Role::QueryEnvelope, nullptr, Naming::AsDeclared,      \
                 VELO_WIRE_MEMBERS_##F(F, VELO_WIRE_DESCRIBE_SCALAR, VELO_DESCRIBE_TEXT, \
                                       VELO_WIRE_DESCRIBE_U16))
VELO_QRY_ENVELOPES(VELO_META_Q_ENV)

#define VELO_META_Q_PARAM(E, ParamId, ParamSize)                                          \
  VELO_WIRE_META(QrySearch##E##Param, ParamId, ParamSize, Role::QueryParam,               \
                 VELO_API_INFO(CVeloZephQry##E##Field), Naming::Param,                    \
                 VELO_WIRE_API(QrySearch##E##Param, CVeloZephQry##E##Field))
#define VELO_META_Q(E, ParamId, ParamSize, SetId, SetSize)                                \
  VELO_META_Q_PARAM(E, ParamId, ParamSize)                                                \
  VELO_WIRE_META(QrySearch##E##Set, SetId, SetSize, Role::QuerySet,                       \
                 VELO_API_INFO(CVeloZeph##E##Field), Naming::UpperCase,                   \
                 VELO_WIRE_API(QrySearch##E##Set, CVeloZeph##E##Field))
#define VELO_META_Q_COLS(E, ParamId, ParamSize, SetId, SetSize)                           \
  VELO_META_Q_PARAM(E, ParamId, ParamSize)                                                \
  VELO_WIRE_META(QrySearch##E##Set, SetId, SetSize, Role::QuerySet,                       \
                 VELO_API_INFO(CVeloZeph##E##Field), Naming::UpperCase,                   \
                 VELO_SET_COLUMNS_##E(QrySearch##E##Set, ::ZIVOZUVUVERU::CVeloZeph##E##Field, \
                                      VELO_WIRE_DESCRIBE_COLUMN))
VELO_QRY_PAIRS(VELO_META_Q, VELO_META_Q_COLS)

#undef VELO_META_Z_API
#undef VELO_META_Z_REQ_FIRST
#undef VELO_META_Z_REQ_LAST
#undef VELO_META_Z_REQ_SPLIT
#undef VELO_META_Z_OWN
#undef VELO_META_Q_ENV
#undef VELO_META_Q_PARAM
#undef VELO_META_Q
#undef VELO_META_Q_COLS
#undef VELO_API_INFO
#undef VELO_WIRE_META
#undef VELO_WIRE_API
#undef VELO_WIRE_REQUEST_ID

#define VELO_INFO_OF(F, ...) &FieldMeta<F>::info,
#define VELO_INFO_OF_PAIR(E, ...) &FieldMeta<QrySearch##E##Param>::info, &FieldMeta<QrySearch##E##Set>::info,
inline constexpr const FieldInfo* kWireFieldRegistry[] = {
    VELO_ZEPH_FIELDS(VELO_INFO_OF, VELO_INFO_OF, VELO_INFO_OF, VELO_INFO_OF, VELO_INFO_OF)
    VELO_QRY_ENVELOPES(VELO_INFO_OF)
    VELO_QRY_PAIRS(VELO_INFO_OF_PAIR, VELO_INFO_OF_PAIR)};
#undef VELO_INFO_OF
#undef VELO_INFO_OF_PAIR

// A view of the registry itself, without a copy; its order is that of the list expansions.
inline constexpr std::span<const FieldInfo* const> all_wire_fields() { return kWireFieldRegistry; }

// Linear scan that returns the first match in registry order, or null when no field has both this
// id and this role. Being constexpr, it also works in a static_assert.
constexpr const FieldInfo* find_wire_field(std::uint16_t id, Role role) {
  for (const FieldInfo* f : kWireFieldRegistry)
    if (f->id == id && f->role == role) return f;
  return nullptr;
}

// Matches the C++ struct name exactly, case included, as in QrySearchOrderSet. Returns null for an
// unknown name.
constexpr const FieldInfo* find_wire_field(std::string_view name) {
  for (const FieldInfo* f : kWireFieldRegistry)
    if (name == f->name) return f;
  return nullptr;
}

}  // namespace ZIVOZUVUVERU::wire
