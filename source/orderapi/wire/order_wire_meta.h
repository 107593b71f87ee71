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

#include "orderapi/wire/order_wire_fields.h"
#include "orderapi/VeloZephTraderApiStructMeta.h"

namespace ZIVOZUVUVERU::wire {

using namespace ::VeloBase::meta;

}  // namespace ZIVOZUVUVERU::wire

// Wire expanders: a wire member's error_type is its type name as declared; a column of a
// query's result set takes the declared type of the API structure's member it carries.
#define VELO_WIRE_DESCRIBE_COLUMN(S, A, M, Offset)                                         \
  VELO_MEMBER_INFO(S, M, ::VeloBase::meta::StructMeta<A>::info.find(#M)->type_name,        \
                   ::VeloBase::meta::StructMeta<A>::info.find(#M)->type_name,              \
                   (::VeloBase::meta::Dict{::VeloBase::meta::StructMeta<A>::info.find(#M)->dict_type, \
                                           ::VeloBase::meta::StructMeta<A>::info.find(#M)->key}))
#define VELO_WIRE_NS ::ZIVOZUVUVERU::wire::
#define VELO_WIRE_API(F, A) \
  VELO_MEMBERS_##A(VELO_WIRE_NS F, VELO_DESCRIBE_AS_DECLARED, VELO_DESCRIBE_TEXT)
#define VELO_WIRE_REQUEST_ID(F) VELO_DESCRIBE_AS_DECLARED(VELO_WIRE_NS F, UserRequestID, TVeloZephRequestIDType)
#define VELO_WIRE_OWN(F) \
  VELO_WIRE_MEMBERS_##F(VELO_WIRE_NS F, VELO_DESCRIBE_AS_DECLARED, VELO_DESCRIBE_TEXT, VELO_DESCRIBE_U16)

#define VELO_WIRE_META(F, Id, Size, RoleV, Api, NamingV, ...) \
  VELO_DEFINE_FIELD_META(VELO_WIRE_NS F, #F, Id, Size, RoleV, Api, NamingV, __VA_ARGS__)

#define VELO_API_INFO(A) &::VeloBase::meta::StructMeta<::ZIVOZUVUVERU::A>::info

#define VELO_META_Z_API(F, Id, Size, A) \
  VELO_WIRE_META(F, Id, Size, Role::Message, VELO_API_INFO(A), Naming::AsDeclared, VELO_WIRE_API(F, A))
#define VELO_META_Z_REQ_FIRST(F, Id, Size, A, At)                                   \
  VELO_WIRE_META(F, Id, Size, Role::Message, VELO_API_INFO(A), Naming::AsDeclared, \
                 VELO_WIRE_REQUEST_ID(F) VELO_WIRE_API(F, A))
#define VELO_META_Z_REQ_LAST(F, Id, Size, A, At)                                    \
  VELO_WIRE_META(F, Id, Size, Role::Message, VELO_API_INFO(A), Naming::AsDeclared, \
                 VELO_WIRE_API(F, A) VELO_WIRE_REQUEST_ID(F))
#define VELO_META_Z_REQ_SPLIT(F, Id, Size, A, At)                                                       \
  VELO_WIRE_META(F, Id, Size, Role::Message, VELO_API_INFO(A), Naming::AsDeclared,                     \
                 VELO_MEMBERS_##A##_HEAD(VELO_WIRE_NS F, VELO_DESCRIBE_AS_DECLARED, VELO_DESCRIBE_TEXT) \
                 VELO_WIRE_REQUEST_ID(F)                                                               \
                 VELO_MEMBERS_##A##_TAIL(VELO_WIRE_NS F, VELO_DESCRIBE_AS_DECLARED, VELO_DESCRIBE_TEXT))
#define VELO_META_Z_OWN(F, Id, Size) \
  VELO_WIRE_META(F, Id, Size, Role::Message, nullptr, Naming::AsDeclared, VELO_WIRE_OWN(F))
VELO_ZEPH_FIELDS(VELO_META_Z_API, VELO_META_Z_REQ_FIRST, VELO_META_Z_REQ_LAST, VELO_META_Z_REQ_SPLIT,
                 VELO_META_Z_OWN)

#define VELO_META_Q_ENV(F, Id, Size) \
  VELO_WIRE_META(F, Id, Size, Role::QueryEnvelope, nullptr, Naming::AsDeclared, VELO_WIRE_OWN(F))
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
                 VELO_SET_COLUMNS_##E(VELO_WIRE_NS QrySearch##E##Set, ::ZIVOZUVUVERU::CVeloZeph##E##Field, \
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
#undef VELO_WIRE_OWN
#undef VELO_WIRE_DESCRIBE_COLUMN
#undef VELO_WIRE_NS

namespace ZIVOZUVUVERU::wire {

#define VELO_INFO_OF(F, ...) &FieldMeta<F>::info,
#define VELO_INFO_OF_PAIR(E, ...) &FieldMeta<QrySearch##E##Param>::info, &FieldMeta<QrySearch##E##Set>::info,
inline constexpr const FieldInfo* kWireFieldRegistry[] = {
    VELO_ZEPH_FIELDS(VELO_INFO_OF, VELO_INFO_OF, VELO_INFO_OF, VELO_INFO_OF, VELO_INFO_OF)
    VELO_QRY_ENVELOPES(VELO_INFO_OF)
    VELO_QRY_PAIRS(VELO_INFO_OF_PAIR, VELO_INFO_OF_PAIR)};
#undef VELO_INFO_OF
#undef VELO_INFO_OF_PAIR

inline constexpr std::span<const FieldInfo* const> all_wire_fields() { return kWireFieldRegistry; }

constexpr const FieldInfo* find_wire_field(std::uint16_t id, Role role) {
  return VeloBase::meta::find_field_in(kWireFieldRegistry, id, role);
}

constexpr const FieldInfo* find_wire_field(std::string_view name) {
  return VeloBase::meta::find_field_in(kWireFieldRegistry, name);
}

}  // namespace ZIVOZUVUVERU::wire
