#pragma once
// The 45 wire fields of the level-2 module, declared from data/wire_fields.def: one plain
// record per field (namespace VELOLEV2API::wire) carrying its id and registered size as
// FieldType::kFieldId and FieldType::kSize, with compile-time checks of the sizes and of the
// request ids' offsets, and the member table of each field for the field dictionary.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "fields/fielddescriptor.h"
#include "fields/valuetype.h"
#include "level2api/VeloZephLev2MdApiStruct.h"
#include "level2api/data/wire_fields.def"

namespace VELOLEV2API::wire {

// ---- Declarations

#define VELO_L2_WIRE_HEAD(F, Id, Size)                  \
  struct F {                                            \
    static constexpr std::uint16_t kFieldId = (Id);     \
    static constexpr int kSize = (Size);
#define VELO_L2_API_MEMBERS(F, A) VELO_L2_MEMBERS_##A(F, VELO_L2_DECLARE_MEMBER, VELO_L2_DECLARE_TEXT)
#define VELO_L2_REQUEST_ID ZephRequestIDType UserRequestID;

#define VELO_L2_DECLARE_W_API(F, Id, Size, A) VELO_L2_WIRE_HEAD(F, Id, Size) VELO_L2_API_MEMBERS(F, A) };
#define VELO_L2_DECLARE_W_SPLIT(F, Id, Size, A)                                  \
  VELO_L2_WIRE_HEAD(F, Id, Size)                                                 \
  VELO_L2_MEMBERS_##A##_HEAD(F, VELO_L2_DECLARE_MEMBER, VELO_L2_DECLARE_TEXT)    \
  VELO_L2_REQUEST_ID                                                             \
  VELO_L2_MEMBERS_##A##_TAIL(F, VELO_L2_DECLARE_MEMBER, VELO_L2_DECLARE_TEXT) };
#define VELO_L2_DECLARE_W_LAST(F, Id, Size, A) \
  VELO_L2_WIRE_HEAD(F, Id, Size) VELO_L2_API_MEMBERS(F, A) VELO_L2_REQUEST_ID };
#define VELO_L2_DECLARE_W_PIECE(F, Id, Size) \
  VELO_L2_WIRE_HEAD(F, Id, Size) VELO_L2_PIECE_##F(F, VELO_L2_DECLARE_MEMBER, VELO_L2_DECLARE_TEXT) };
#define VELO_L2_DECLARE_W_WHOLE(F, Id, Size, A)                                                    \
  VELO_L2_WIRE_HEAD(F, Id, Size) VELO_L2_API_MEMBERS(F, A)                                         \
  VELO_L2_PIECE_ZephLev2BidPriceOrderVolumesField(F, VELO_L2_DECLARE_MEMBER, VELO_L2_DECLARE_TEXT) \
  VELO_L2_PIECE_ZephLev2AskPriceOrderVolumesField(F, VELO_L2_DECLARE_MEMBER, VELO_L2_DECLARE_TEXT) };
#define VELO_L2_DECLARE_W_OWN(F, Id, Size) \
  VELO_L2_WIRE_HEAD(F, Id, Size) VELO_L2_WIRE_MEMBERS_##F(F, VELO_L2_DECLARE_MEMBER, VELO_L2_DECLARE_TEXT) };

VELO_L2_WIRE_FIELDS(VELO_L2_DECLARE_W_API, VELO_L2_DECLARE_W_SPLIT, VELO_L2_DECLARE_W_LAST,
                    VELO_L2_DECLARE_W_PIECE, VELO_L2_DECLARE_W_WHOLE, VELO_L2_DECLARE_W_OWN)

#undef VELO_L2_DECLARE_W_API
#undef VELO_L2_DECLARE_W_SPLIT
#undef VELO_L2_DECLARE_W_LAST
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

// ---- Member tables for the field dictionary

// Dictionary code of a member's C type.
template <class T>
constexpr int value_type_code() {
  if constexpr (std::is_array_v<T>) {
    static_assert(std::is_same_v<std::remove_extent_t<T>, char> && std::rank_v<T> == 1);
    return VeloBase::VT_STRING;
  } else if constexpr (std::is_same_v<T, char>) {
    return VeloBase::VT_CHAR;
  } else if constexpr (std::is_same_v<T, int>) {
    return VeloBase::VT_INT32;
  } else if constexpr (std::is_same_v<T, long long>) {
    return VeloBase::VT_INT64;
  } else if constexpr (std::is_same_v<T, double>) {
    return VeloBase::VT_DOUBLE;
  } else {
    static_assert(sizeof(T) == 0, "no level-2 member has this type");
  }
}

// The dictionary names a value type without the API prefix: TVeloZephPriceType is ZephPriceType.
constexpr const char* dictionary_type_name(const char* declared) {
  return std::string_view(declared).starts_with("TVelo") ? declared + 5 : declared;
}

// One field of the dictionary: what its registration needs.
struct WireFieldInfo {
  std::uint16_t id;
  const char* name;
  int size;                              // registered size
  const VeloBase::MemberSpec* members;   // in order
  const int* offsets;                    // offset of each member in the record
  int member_count;

  constexpr std::span<const VeloBase::MemberSpec> member_list() const {
    return {members, static_cast<std::size_t>(member_count)};
  }
};

template <class F>
struct WireMembers;  // specs[], offsets[]: the members of F in order

#define VELO_L2_SPEC(S, M, Type) \
  VeloBase::MemberSpec{value_type_code<decltype(S::M)>(), sizeof(S::M), dictionary_type_name(#Type), #M, false},
#define VELO_L2_SPEC_TEXT(S, M, N) VeloBase::MemberSpec{VeloBase::VT_STRING, N, "char", #M, false},
#define VELO_L2_OFFSET(S, M, ...) static_cast<int>(offsetof(S, M)),
#define VELO_L2_REQUEST_ID_SPEC(F) VELO_L2_SPEC(F, UserRequestID, ZephRequestIDType)
#define VELO_L2_REQUEST_ID_OFFSET(F) VELO_L2_OFFSET(F, UserRequestID)

#define VELO_L2_TABLE_W_API(F, Id, Size, A)                                              \
  template <>                                                                            \
  struct WireMembers<F> {                                                                \
    static constexpr VeloBase::MemberSpec specs[] = {                                    \
        VELO_L2_MEMBERS_##A(F, VELO_L2_SPEC, VELO_L2_SPEC_TEXT)};                        \
    static constexpr int offsets[] = {VELO_L2_MEMBERS_##A(F, VELO_L2_OFFSET, VELO_L2_OFFSET)}; \
  };
#define VELO_L2_TABLE_W_SPLIT(F, Id, Size, A)                                            \
  template <>                                                                            \
  struct WireMembers<F> {                                                                \
    static constexpr VeloBase::MemberSpec specs[] = {                                    \
        VELO_L2_MEMBERS_##A##_HEAD(F, VELO_L2_SPEC, VELO_L2_SPEC_TEXT)                   \
        VELO_L2_REQUEST_ID_SPEC(F)                                                       \
        VELO_L2_MEMBERS_##A##_TAIL(F, VELO_L2_SPEC, VELO_L2_SPEC_TEXT)};                 \
    static constexpr int offsets[] = {                                                   \
        VELO_L2_MEMBERS_##A##_HEAD(F, VELO_L2_OFFSET, VELO_L2_OFFSET)                    \
        VELO_L2_REQUEST_ID_OFFSET(F)                                                     \
        VELO_L2_MEMBERS_##A##_TAIL(F, VELO_L2_OFFSET, VELO_L2_OFFSET)};                  \
  };
#define VELO_L2_TABLE_W_LAST(F, Id, Size, A)                                             \
  template <>                                                                            \
  struct WireMembers<F> {                                                                \
    static constexpr VeloBase::MemberSpec specs[] = {                                    \
        VELO_L2_MEMBERS_##A(F, VELO_L2_SPEC, VELO_L2_SPEC_TEXT) VELO_L2_REQUEST_ID_SPEC(F)}; \
    static constexpr int offsets[] = {                                                   \
        VELO_L2_MEMBERS_##A(F, VELO_L2_OFFSET, VELO_L2_OFFSET) VELO_L2_REQUEST_ID_OFFSET(F)}; \
  };
#define VELO_L2_TABLE_W_PIECE(F, Id, Size)                                               \
  template <>                                                                            \
  struct WireMembers<F> {                                                                \
    static constexpr VeloBase::MemberSpec specs[] = {                                    \
        VELO_L2_PIECE_##F(F, VELO_L2_SPEC, VELO_L2_SPEC_TEXT)};                          \
    static constexpr int offsets[] = {VELO_L2_PIECE_##F(F, VELO_L2_OFFSET, VELO_L2_OFFSET)}; \
  };
#define VELO_L2_TABLE_W_WHOLE(F, Id, Size, A)                                            \
  template <>                                                                            \
  struct WireMembers<F> {                                                                \
    static constexpr VeloBase::MemberSpec specs[] = {                                    \
        VELO_L2_MEMBERS_##A(F, VELO_L2_SPEC, VELO_L2_SPEC_TEXT)                          \
        VELO_L2_PIECE_ZephLev2BidPriceOrderVolumesField(F, VELO_L2_SPEC, VELO_L2_SPEC_TEXT) \
        VELO_L2_PIECE_ZephLev2AskPriceOrderVolumesField(F, VELO_L2_SPEC, VELO_L2_SPEC_TEXT)}; \
    static constexpr int offsets[] = {                                                   \
        VELO_L2_MEMBERS_##A(F, VELO_L2_OFFSET, VELO_L2_OFFSET)                           \
        VELO_L2_PIECE_ZephLev2BidPriceOrderVolumesField(F, VELO_L2_OFFSET, VELO_L2_OFFSET) \
        VELO_L2_PIECE_ZephLev2AskPriceOrderVolumesField(F, VELO_L2_OFFSET, VELO_L2_OFFSET)}; \
  };
#define VELO_L2_TABLE_W_OWN(F, Id, Size)                                                 \
  template <>                                                                            \
  struct WireMembers<F> {                                                                \
    static constexpr VeloBase::MemberSpec specs[] = {                                    \
        VELO_L2_WIRE_MEMBERS_##F(F, VELO_L2_SPEC, VELO_L2_SPEC_TEXT)};                   \
    static constexpr int offsets[] = {VELO_L2_WIRE_MEMBERS_##F(F, VELO_L2_OFFSET, VELO_L2_OFFSET)}; \
  };

VELO_L2_WIRE_FIELDS(VELO_L2_TABLE_W_API, VELO_L2_TABLE_W_SPLIT, VELO_L2_TABLE_W_LAST,
                    VELO_L2_TABLE_W_PIECE, VELO_L2_TABLE_W_WHOLE, VELO_L2_TABLE_W_OWN)

#undef VELO_L2_TABLE_W_API
#undef VELO_L2_TABLE_W_SPLIT
#undef VELO_L2_TABLE_W_LAST
#undef VELO_L2_TABLE_W_PIECE
#undef VELO_L2_TABLE_W_WHOLE
#undef VELO_L2_TABLE_W_OWN
#undef VELO_L2_REQUEST_ID_SPEC
#undef VELO_L2_REQUEST_ID_OFFSET
#undef VELO_L2_OFFSET
#undef VELO_L2_SPEC
#undef VELO_L2_SPEC_TEXT

#define VELO_L2_INFO_OF(F, Id, Size, ...)                                                       \
  WireFieldInfo{(Id), #F, (Size), WireMembers<F>::specs, WireMembers<F>::offsets,                \
                static_cast<int>(std::size(WireMembers<F>::specs))},
// Every field in registration order.
inline constexpr WireFieldInfo kWireFields[] = {VELO_L2_WIRE_FIELDS(
    VELO_L2_INFO_OF, VELO_L2_INFO_OF, VELO_L2_INFO_OF, VELO_L2_INFO_OF, VELO_L2_INFO_OF, VELO_L2_INFO_OF)};
#undef VELO_L2_INFO_OF

inline constexpr std::span<const WireFieldInfo> wire_fields() { return kWireFields; }

constexpr const WireFieldInfo* find_wire_field(std::uint16_t id) {
  for (const WireFieldInfo& f : kWireFields)
    if (f.id == id) return &f;
  return nullptr;
}

}  // namespace VELOLEV2API::wire
