/*
 * Generates the wire structs from shared lists instead of spelling them out. A list is expanded
 * once with macros that declare a struct per row, then again with macros that assert the size and
 * offsets stated in the same rows, so a changed member type or order that moves the layout stops
 * the build. Members come from the API structure's own member list, from a list named after the
 * wire field, or, for some query sets, from a column list that borrows the API member's type. The
 * helper macros are undefined again once their lists are expanded.
 */
#pragma once
// Wire fields of the order-entry module: the Zeph message fields the API core writes and
// reads, the query envelopes and the search fields of the queries. Each is a plain record
// with natural alignment (little-endian on the wire) whose size is checked against its
// registered size at compile time. Members are named as in the API structures; the names a
// field carries in the dictionary (PARAM<k>, upper-case columns) are in order_wire_meta.h.

#include <cstddef>

#include "orderapi/wire/query_fields.def"
#include "orderapi/wire/zeph_fields.def"
#include "orderapi/VeloZephTraderApiStruct.h"
#include "orderapi/member_meta.h"

namespace ZIVOZUVUVERU::wire {

// ---- Zeph message fields

#define VELO_WIRE_API_MEMBERS(F, A) VELO_MEMBERS_##A(F, VELO_DECLARE_SCALAR, VELO_DECLARE_TEXT)
// Ends with its own semicolon, so the macros below use it without one. The request shapes share
// this one declaration because the encoders and the request table reach the member by this name.
#define VELO_WIRE_REQUEST_ID TVeloZephRequestIDType UserRequestID;

// The API members in API order with no request id. Id and Size are unused here, but the row's
// columns must stay as they are because the size check expands the same rows.
#define VELO_DECLARE_Z_API(F, Id, Size, A) \
  struct F {                               \
    VELO_WIRE_API_MEMBERS(F, A)            \
  };
// The id comes first, so the row's At has to be 0. The API members start after it, at other
// offsets than in the API structure, which is why values must be carried over member by member and
// not as one block.
#define VELO_DECLARE_Z_REQ_FIRST(F, Id, Size, A, At) \
  struct F {                                         \
    VELO_WIRE_REQUEST_ID                             \
    VELO_WIRE_API_MEMBERS(F, A)                      \
  };
// Alignment can leave a gap before the id, and At counts it. If the API members ended at byte 21
// and the id were a four-byte integer, it would sit at 24 and the struct would take 28 bytes.
#define VELO_DECLARE_Z_REQ_LAST(F, Id, Size, A, At) \
  struct F {                                        \
    VELO_WIRE_API_MEMBERS(F, A)                     \
    VELO_WIRE_REQUEST_ID                            \
  };
// The id falls between two parts of the API structure, so A needs a _HEAD and a _TAIL member list
// besides its full one. Moving a member across the split shifts the id and can trip the offset
// check.
#define VELO_DECLARE_Z_REQ_SPLIT(F, Id, Size, A, At)                         \
  struct F {                                                                 \
    VELO_MEMBERS_##A##_HEAD(F, VELO_DECLARE_SCALAR, VELO_DECLARE_TEXT)       \
    VELO_WIRE_REQUEST_ID                                                     \
    VELO_MEMBERS_##A##_TAIL(F, VELO_DECLARE_SCALAR, VELO_DECLARE_TEXT)       \
  };
// For fields without a matching API structure: a new row needs a VELO_WIRE_MEMBERS_ list under the
// field's name. The later pass checks its size; offsets are checked just where the stated-offset
// list names them.
#define VELO_DECLARE_Z_OWN(F, Id, Size) \
  struct F {                            \
    VELO_WIRE_MEMBERS_##F(F, VELO_DECLARE_SCALAR, VELO_DECLARE_TEXT, VELO_DECLARE_U16) \
  };
// The arguments are matched by position: plain, id first, id last, id split, own members. The
// checking pass below and the count in order_wire_meta.cpp pass five macros in the same way, so a
// new kind of row means changing all three.
VELO_ZEPH_FIELDS(VELO_DECLARE_Z_API, VELO_DECLARE_Z_REQ_FIRST, VELO_DECLARE_Z_REQ_LAST,
                 VELO_DECLARE_Z_REQ_SPLIT, VELO_DECLARE_Z_OWN)
#undef VELO_DECLARE_Z_API
#undef VELO_DECLARE_Z_REQ_FIRST
#undef VELO_DECLARE_Z_REQ_LAST
#undef VELO_DECLARE_Z_REQ_SPLIT
#undef VELO_DECLARE_Z_OWN
#undef VELO_WIRE_REQUEST_ID

// ---- Query envelopes and search fields

#define VELO_DECLARE_Q_ENV(F, Id, Size) \
  struct F {                            \
    VELO_WIRE_MEMBERS_##F(F, VELO_DECLARE_SCALAR, VELO_DECLARE_TEXT, VELO_DECLARE_U16) \
  };
VELO_QRY_ENVELOPES(VELO_DECLARE_Q_ENV)
#undef VELO_DECLARE_Q_ENV

#define VELO_DECLARE_COLUMN(S, A, M, Offset) decltype(A::M) M;
#define VELO_DECLARE_Q_PARAM(E) \
  struct QrySearch##E##Param {  \
    VELO_WIRE_API_MEMBERS(QrySearch##E##Param, CVeloZephQry##E##Field) \
  };
#define VELO_DECLARE_Q(E, ParamId, ParamSize, SetId, SetSize) \
  VELO_DECLARE_Q_PARAM(E)                                     \
  struct QrySearch##E##Set {                                  \
    VELO_WIRE_API_MEMBERS(QrySearch##E##Set, CVeloZeph##E##Field) \
  };
#define VELO_DECLARE_Q_COLS(E, ParamId, ParamSize, SetId, SetSize) \
  VELO_DECLARE_Q_PARAM(E)                                          \
  struct QrySearch##E##Set {                                       \
    VELO_SET_COLUMNS_##E(QrySearch##E##Set, ::ZIVOZUVUVERU::CVeloZeph##E##Field, VELO_DECLARE_COLUMN) \
  };
VELO_QRY_PAIRS(VELO_DECLARE_Q, VELO_DECLARE_Q_COLS)
#undef VELO_DECLARE_Q
#undef VELO_DECLARE_Q_COLS
#undef VELO_DECLARE_Q_PARAM
#undef VELO_DECLARE_COLUMN
#undef VELO_WIRE_API_MEMBERS

// ---- Registered sizes and stated offsets

#define VELO_CHECK_SIZE(F, Id, Size, ...) static_assert(sizeof(F) == (Size), #F " has its registered size");
#define VELO_CHECK_REQUEST_ID(F, Id, Size, A, At)                                       \
  static_assert(sizeof(F) == (Size), #F " has its registered size");                    \
  static_assert(offsetof(F, UserRequestID) == (At), #F ": UserRequestID at its offset");
VELO_ZEPH_FIELDS(VELO_CHECK_SIZE, VELO_CHECK_REQUEST_ID, VELO_CHECK_REQUEST_ID,
                 VELO_CHECK_REQUEST_ID, VELO_CHECK_SIZE)
VELO_QRY_ENVELOPES(VELO_CHECK_SIZE)

#define VELO_CHECK_COLUMN(S, A, M, Offset) \
  static_assert(offsetof(S, M) == (Offset), #S ": column " #M " at its offset");
#define VELO_CHECK_PAIR(E, ParamId, ParamSize, SetId, SetSize)                             \
  static_assert(sizeof(QrySearch##E##Param) == (ParamSize), "QrySearch" #E "Param size"); \
  static_assert(sizeof(QrySearch##E##Set) == (SetSize), "QrySearch" #E "Set size");       \
  static_assert(sizeof(QrySearch##E##Param) == sizeof(CVeloZephQry##E##Field));
#define VELO_CHECK_PAIR_SAME_ORDER(E, ParamId, ParamSize, SetId, SetSize) \
  VELO_CHECK_PAIR(E, ParamId, ParamSize, SetId, SetSize)                  \
  static_assert(sizeof(QrySearch##E##Set) == sizeof(CVeloZeph##E##Field));
#define VELO_CHECK_PAIR_COLS(E, ParamId, ParamSize, SetId, SetSize) \
  VELO_CHECK_PAIR(E, ParamId, ParamSize, SetId, SetSize)            \
  VELO_SET_COLUMNS_##E(QrySearch##E##Set, _, VELO_CHECK_COLUMN)
VELO_QRY_PAIRS(VELO_CHECK_PAIR_SAME_ORDER, VELO_CHECK_PAIR_COLS)
#undef VELO_CHECK_PAIR
#undef VELO_CHECK_PAIR_SAME_ORDER
#undef VELO_CHECK_PAIR_COLS
#undef VELO_CHECK_COLUMN

#define VELO_CHECK_OFFSET(F, M, Offset) static_assert(offsetof(F, M) == (Offset), #F "::" #M " at its offset");
VELO_ZEPH_STATED_OFFSETS(VELO_CHECK_OFFSET)
VELO_QRY_ENVELOPE_OFFSETS(VELO_CHECK_OFFSET)
#undef VELO_CHECK_OFFSET
#undef VELO_CHECK_SIZE
#undef VELO_CHECK_REQUEST_ID

}  // namespace ZIVOZUVUVERU::wire
