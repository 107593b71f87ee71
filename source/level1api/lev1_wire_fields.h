#pragma once
// Wire fields of the level-1 protocol, declared from data/wire_fields.def: plain records with
// natural alignment (little-endian on the wire) whose sizes are checked against their
// registered sizes at compile time. A field that carries an API record has that record's
// members under the same names; a part of a full record has members of the full record's
// names and types.

#include <cstddef>
#include <type_traits>

#include "level1api/VeloZephXMdApiStruct.h"
#include "level1api/data/wire_fields.def"

namespace VELOLEV1API::wire {

#define VELO_LEV1_API_MEMBERS(F, A) VELO_MEMBERS_##A(F, VELO_DECLARE_SCALAR, VELO_DECLARE_TEXT)
#define VELO_LEV1_OWN_MEMBERS(F) VELO_WIRE_MEMBERS_##F(F, VELO_DECLARE_SCALAR, VELO_DECLARE_TEXT, VELO_LEV1_NO_U16)
#define VELO_LEV1_NO_U16(S, M) static_assert(false, "level-1 fields carry no 16-bit ids");

#define VELO_LEV1_DECLARE_API(F, Id, Size, A) \
  struct F {                                  \
    VELO_LEV1_API_MEMBERS(F, A)               \
  };
#define VELO_LEV1_DECLARE_REQ_FIRST(F, Id, Size, A) \
  struct F {                                        \
    TVeloZephRequestIDType UserRequestID;           \
    VELO_LEV1_API_MEMBERS(F, A)                     \
  };
#define VELO_LEV1_DECLARE_OWN(F, Id, Size, ...) \
  struct F {                                    \
    VELO_LEV1_OWN_MEMBERS(F)                    \
  };
VELO_LEV1_FIELDS(VELO_LEV1_DECLARE_API, VELO_LEV1_DECLARE_REQ_FIRST, VELO_LEV1_DECLARE_OWN,
                 VELO_LEV1_DECLARE_OWN)
#undef VELO_LEV1_DECLARE_API
#undef VELO_LEV1_DECLARE_REQ_FIRST
#undef VELO_LEV1_DECLARE_OWN
#undef VELO_LEV1_OWN_MEMBERS
#undef VELO_LEV1_API_MEMBERS

// ---- Compile-time checks: registered sizes, the leading request id, the parts' members,
// and the offsets that readers of raw records rely on.

#define VELO_LEV1_CHECK_SIZE(F, Id, Size, ...) \
  static_assert(sizeof(F) == (Size), #F " has its registered size");
#define VELO_LEV1_CHECK_API(F, Id, Size, A) \
  VELO_LEV1_CHECK_SIZE(F, Id, Size)         \
  static_assert(sizeof(F) == sizeof(::VELOLEV1API::A), #F " has the layout of " #A);
#define VELO_LEV1_CHECK_REQ_FIRST(F, Id, Size, A) \
  VELO_LEV1_CHECK_SIZE(F, Id, Size)               \
  static_assert(offsetof(F, UserRequestID) == 0, #F ": UserRequestID first");
// Each member of a part has the type of the full record's member of that name.
#define VELO_LEV1_SAME_AS_FULL(S, M, ...)                                          \
  static_assert(std::is_same_v<decltype(S::M), decltype(Full::M)>, #S "::" #M " as in the full record");
#define VELO_LEV1_CHECK_PART(F, Id, Size, FullRecord)                                   \
  VELO_LEV1_CHECK_SIZE(F, Id, Size)                                                    \
  struct F##PartCheck {                                                                \
    using Full = ::VELOLEV1API::FullRecord;                                            \
    VELO_WIRE_MEMBERS_##F(F, VELO_LEV1_SAME_AS_FULL, VELO_LEV1_SAME_AS_FULL, VELO_LEV1_NO_U16) \
  };
VELO_LEV1_FIELDS(VELO_LEV1_CHECK_API, VELO_LEV1_CHECK_REQ_FIRST, VELO_LEV1_CHECK_PART,
                 VELO_LEV1_CHECK_SIZE)
#undef VELO_LEV1_CHECK_SIZE
#undef VELO_LEV1_CHECK_API
#undef VELO_LEV1_CHECK_REQ_FIRST
#undef VELO_LEV1_CHECK_PART
#undef VELO_LEV1_SAME_AS_FULL
#undef VELO_LEV1_NO_U16

#define VELO_LEV1_CHECK_OFFSET(F, M, Offset) \
  static_assert(offsetof(F, M) == (Offset), #F "::" #M " at its offset");
VELO_LEV1_STATED_OFFSETS(VELO_LEV1_CHECK_OFFSET)
#undef VELO_LEV1_CHECK_OFFSET

}  // namespace VELOLEV1API::wire
