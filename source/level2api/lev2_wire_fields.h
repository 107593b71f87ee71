#pragma once
// The wire fields of the level-2 module, declared from data/wire_fields.def: one plain
// record per field (namespace VELOLEV2API::wire) carrying its id and registered size as
// FieldType::kFieldId and FieldType::kSize, with compile-time checks of the sizes and of the
// request ids' offsets, and FieldMeta<F>::info of each field (the field dictionary registers
// the fields from it, lev2_dictionary.h).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "fields/field_types.h"
#include "fields/member_meta.h"
#include "level2api/VeloZephLev2MdApiStructMeta.h"
#include "level2api/data/wire_fields.def"

namespace VELOLEV2API::wire {

// The shared member lists (fields/shared_lists.def) name their scalars as the API records do;
// the request id is a type of the wire fields only.
typedef ZephRequestIDType TVeloZephRequestIDType;

// ---- Declarations

#define VELO_L2_WIRE_HEAD(F, Id, Size)                  \
  struct F {                                            \
    static constexpr std::uint16_t kFieldId = (Id);     \
    static constexpr int kSize = (Size);
#define VELO_L2_API_MEMBERS(F, A) VELO_MEMBERS_##A(F, VELO_DECLARE_SCALAR, VELO_DECLARE_TEXT)
#define VELO_L2_REQUEST_ID ZephRequestIDType UserRequestID;

#define VELO_L2_DECLARE_W_API(F, Id, Size, A) VELO_L2_WIRE_HEAD(F, Id, Size) VELO_L2_API_MEMBERS(F, A) };
#define VELO_L2_DECLARE_W_SPLIT(F, Id, Size, A)                                  \
  VELO_L2_WIRE_HEAD(F, Id, Size)                                                 \
  VELO_MEMBERS_##A##_HEAD(F, VELO_DECLARE_SCALAR, VELO_DECLARE_TEXT)    \
  VELO_L2_REQUEST_ID                                                             \
  VELO_MEMBERS_##A##_TAIL(F, VELO_DECLARE_SCALAR, VELO_DECLARE_TEXT) };
#define VELO_L2_DECLARE_W_SHARED(F, Id, Size, L) \
  VELO_L2_WIRE_HEAD(F, Id, Size) VELO_SHARED_MEMBERS_##L(F, VELO_DECLARE_SCALAR, VELO_DECLARE_TEXT) };
#define VELO_L2_DECLARE_W_PIECE(F, Id, Size) \
  VELO_L2_WIRE_HEAD(F, Id, Size) VELO_L2_PIECE_##F(F, VELO_DECLARE_SCALAR, VELO_DECLARE_TEXT) };
#define VELO_L2_DECLARE_W_WHOLE(F, Id, Size, A)                                                    \
  VELO_L2_WIRE_HEAD(F, Id, Size) VELO_L2_API_MEMBERS(F, A)                                         \
  VELO_L2_PIECE_ZephLev2BidPriceOrderVolumesField(F, VELO_DECLARE_SCALAR, VELO_DECLARE_TEXT) \
  VELO_L2_PIECE_ZephLev2AskPriceOrderVolumesField(F, VELO_DECLARE_SCALAR, VELO_DECLARE_TEXT) };
#define VELO_L2_DECLARE_W_OWN(F, Id, Size) \
  VELO_L2_WIRE_HEAD(F, Id, Size) VELO_L2_WIRE_MEMBERS_##F(F, VELO_DECLARE_SCALAR, VELO_DECLARE_TEXT) };

VELO_L2_WIRE_FIELDS(VELO_L2_DECLARE_W_API, VELO_L2_DECLARE_W_SPLIT, VELO_L2_DECLARE_W_SHARED,
                    VELO_L2_DECLARE_W_PIECE, VELO_L2_DECLARE_W_WHOLE, VELO_L2_DECLARE_W_OWN)

#undef VELO_L2_DECLARE_W_API
#undef VELO_L2_DECLARE_W_SPLIT
#undef VELO_L2_DECLARE_W_SHARED
#undef VELO_L2_DECLARE_W_PIECE
#undef VELO_L2_DECLARE_W_WHOLE
#undef VELO_L2_DECLARE_W_OWN
#undef VELO_L2_REQUEST_ID
#undef VELO_L2_WIRE_HEAD

// ---- Compile-time checks: registered sizes, request ids, same layout as the API structure

#define VELO_L2_CHECK_SIZE(F, Id, Size, ...)                                       \
  static_assert(sizeof(F) == (Size), #F " has its registered size");               \
  static_assert(std::is_standard_layout_v<F> && std::is_trivially_copyable_v<F>);
#define VELO_L2_CHECK_W_API(F, Id, Size, A) \
  VELO_L2_CHECK_SIZE(F, Id, Size)           \
  static_assert(sizeof(F) == sizeof(::VELOLEV2API::A), #F " has the layout of " #A);
VELO_L2_WIRE_FIELDS(VELO_L2_CHECK_W_API, VELO_L2_CHECK_SIZE, VELO_L2_CHECK_SIZE, VELO_L2_CHECK_SIZE,
                    VELO_L2_CHECK_SIZE, VELO_L2_CHECK_SIZE)
#undef VELO_L2_CHECK_W_API
#undef VELO_L2_CHECK_SIZE

static_assert(offsetof(ZephReqUserLoginField, UserRequestID) == 192);
static_assert(offsetof(ZephRspUserLoginField, UserRequestID) == 104);
static_assert(offsetof(ZephUserLogoutField, UserRequestID) == 16);

}  // namespace VELOLEV2API::wire

// ---- Metadata: FieldMeta<F>::info for every field, on the shared member metadata

namespace VELOLEV2API::wire {

using VeloBase::meta::FieldInfo;
using VeloBase::meta::FieldMeta;
using VeloBase::meta::MemberInfo;
using VeloBase::meta::Naming;
using VeloBase::meta::Role;

}  // namespace VELOLEV2API::wire

// A wire member's type is named as declared; the dictionary names it without "TVelo".
#define VELO_L2_WIRE_MEMBER VELO_DESCRIBE_AS_DECLARED
#define VELO_L2_WIRE_REQUEST_ID(F) VELO_L2_WIRE_MEMBER(F, UserRequestID, ZephRequestIDType)
#define VELO_L2_WQ(F) ::VELOLEV2API::wire::F
#define VELO_L2_API_INFO(A) &::VeloBase::meta::StructMeta<::VELOLEV2API::A>::info
#define VELO_L2_FIELD_META(F, Id, Size, Api, ...)                                                       \
  VELO_DEFINE_FIELD_META(VELO_L2_WQ(F), #F, Id, Size, ::VeloBase::meta::Role::Message, Api,             \
                         ::VeloBase::meta::Naming::AsDeclared, __VA_ARGS__)

#define VELO_L2_META_W_API(F, Id, Size, A) \
  VELO_L2_FIELD_META(F, Id, Size, VELO_L2_API_INFO(A),  \
                     VELO_MEMBERS_##A(VELO_L2_WQ(F), VELO_L2_WIRE_MEMBER, VELO_DESCRIBE_TEXT))
#define VELO_L2_META_W_SPLIT(F, Id, Size, A)                                                      \
  VELO_L2_FIELD_META(F, Id, Size, VELO_L2_API_INFO(A),                                            \
                     VELO_MEMBERS_##A##_HEAD(VELO_L2_WQ(F), VELO_L2_WIRE_MEMBER, VELO_DESCRIBE_TEXT) \
                     VELO_L2_WIRE_REQUEST_ID(VELO_L2_WQ(F))                                       \
                     VELO_MEMBERS_##A##_TAIL(VELO_L2_WQ(F), VELO_L2_WIRE_MEMBER, VELO_DESCRIBE_TEXT))
#define VELO_L2_META_W_SHARED(F, Id, Size, L) \
  VELO_L2_FIELD_META(F, Id, Size, nullptr,  \
                     VELO_SHARED_MEMBERS_##L(VELO_L2_WQ(F), VELO_L2_WIRE_MEMBER, VELO_DESCRIBE_TEXT))
#define VELO_L2_META_W_PIECE(F, Id, Size) \
  VELO_L2_FIELD_META(F, Id, Size, nullptr, VELO_L2_PIECE_##F(VELO_L2_WQ(F), VELO_L2_WIRE_MEMBER, VELO_DESCRIBE_TEXT))
#define VELO_L2_META_W_WHOLE(F, Id, Size, A)                                                         \
  VELO_L2_FIELD_META(F, Id, Size, nullptr,                                                           \
                     VELO_MEMBERS_##A(VELO_L2_WQ(F), VELO_L2_WIRE_MEMBER, VELO_DESCRIBE_TEXT)        \
                     VELO_L2_PIECE_ZephLev2BidPriceOrderVolumesField(VELO_L2_WQ(F), VELO_L2_WIRE_MEMBER, \
                                                                     VELO_DESCRIBE_TEXT)             \
                     VELO_L2_PIECE_ZephLev2AskPriceOrderVolumesField(VELO_L2_WQ(F), VELO_L2_WIRE_MEMBER, \
                                                                     VELO_DESCRIBE_TEXT))
#define VELO_L2_META_W_OWN(F, Id, Size) \
  VELO_L2_FIELD_META(F, Id, Size, nullptr,                                                           \
                     VELO_L2_WIRE_MEMBERS_##F(VELO_L2_WQ(F), VELO_L2_WIRE_MEMBER, VELO_DESCRIBE_TEXT))

VELO_L2_WIRE_FIELDS(VELO_L2_META_W_API, VELO_L2_META_W_SPLIT, VELO_L2_META_W_SHARED, VELO_L2_META_W_PIECE,
                    VELO_L2_META_W_WHOLE, VELO_L2_META_W_OWN)

#undef VELO_L2_META_W_API
#undef VELO_L2_META_W_SPLIT
#undef VELO_L2_META_W_SHARED
#undef VELO_L2_META_W_PIECE
#undef VELO_L2_META_W_WHOLE
#undef VELO_L2_META_W_OWN
#undef VELO_L2_FIELD_META
#undef VELO_L2_API_INFO
#undef VELO_L2_WQ
#undef VELO_L2_WIRE_REQUEST_ID
#undef VELO_L2_WIRE_MEMBER

namespace VELOLEV2API::wire {

#define VELO_L2_INFO_OF(F, ...) &FieldMeta<F>::info,
// Every field in registration order.
inline constexpr const FieldInfo* kWireFields[] = {VELO_L2_WIRE_FIELDS(
    VELO_L2_INFO_OF, VELO_L2_INFO_OF, VELO_L2_INFO_OF, VELO_L2_INFO_OF, VELO_L2_INFO_OF, VELO_L2_INFO_OF)};
#undef VELO_L2_INFO_OF

inline constexpr std::span<const FieldInfo* const> wire_fields() { return kWireFields; }

constexpr const FieldInfo* find_wire_field(std::uint16_t id) {
  return VeloBase::meta::find_field_in(kWireFields, id, Role::Message);
}

constexpr const FieldInfo* find_wire_field(std::string_view name) {
  return VeloBase::meta::find_field_in(kWireFields, name);
}

// The type names of the level-2 dictionary with their value types and sizes, from the module's
// own value types: some names stand for other sizes than in the order-entry dictionary
// (ZephLangType 17 bytes, not one character; ZephSecurityNameType 41, not 81).
#define VELO_L2_TYPE_ROW_SCALAR(Name, CType)                                                           \
  ::VeloBase::FieldType{"Zeph" #Name, ::VeloBase::meta::value_type_of(::VeloBase::meta::kind_of<CType>()), \
                        static_cast<int>(sizeof(CType))},
#define VELO_L2_TYPE_ROW_ARRAY(Name, N) ::VeloBase::FieldType{"Zeph" #Name, ::VeloBase::VT_STRING, N},
inline constexpr ::VeloBase::FieldType kFieldTypes[] = {
    VELO_L2_SHARED_TYPES(VELO_L2_TYPE_ROW_SCALAR, VELO_L2_TYPE_ROW_ARRAY)
        VELO_L2_WIRE_ONLY_TYPES(VELO_L2_TYPE_ROW_SCALAR, VELO_L2_TYPE_ROW_ARRAY)};
#undef VELO_L2_TYPE_ROW_SCALAR
#undef VELO_L2_TYPE_ROW_ARRAY

// Every wire member's dictionary type stands in the module's type table with the member's value
// type and size, and no member is a key member.
constexpr bool dictionary_is_consistent() {
  for (const FieldInfo* field : kWireFields) {
    for (const MemberInfo& m : field->member_list()) {
      bool typed = false;
      for (const ::VeloBase::FieldType& t : kFieldTypes)
        if (std::string_view(t.name) == m.dict_type)
          typed = t.type == ::VeloBase::meta::value_type_of(m.kind) && t.size == static_cast<int>(m.size);
      if (!typed || m.key) return false;
    }
  }
  return true;
}
static_assert(dictionary_is_consistent(), "wire members typed by the module's type table, no key member");

}  // namespace VELOLEV2API::wire
