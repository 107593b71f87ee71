#pragma once
// Member-by-member copies of the level-1 module, generated from the member lists:
//   to_api(api, w)     the API record, zero-filled, then each of its members from the member of
//                      the same name in w (a wire field or a snapshot record); texts cut to N - 1
//   to_wire(w, api)    the wire field, zero-filled, then each member of the API record; a leading
//                      UserRequestID stays 0 for the caller to set
//   merge(whole, part) exactly the members of a part overwritten in a whole record (a snapshot)
// The records' own padding and any member that the source does not carry stay zero.

#include "fields/member_copy.h"
#include "level1api/lev1_wire_fields.h"

namespace VELOLEV1API {

#define VELO_LEV1_DEFINE_COPIES(S)                                  \
  template <class W>                                                \
  inline void to_api(S& to, const W& from) {                        \
    ::VeloBase::zero_record(to);                                    \
    VELO_MEMBERS_##S(S, VELO_COPY_SCALAR, VELO_COPY_TEXT)           \
  }                                                                 \
  template <class W>                                                \
  inline void to_wire(W& to, const S& from) {                       \
    ::VeloBase::zero_record(to);                                    \
    VELO_MEMBERS_##S(S, VELO_COPY_SCALAR, VELO_COPY_TEXT)           \
  }
VELO_LEV1_STRUCTS(VELO_LEV1_DEFINE_COPIES)
#undef VELO_LEV1_DEFINE_COPIES

#define VELO_LEV1_DEFINE_MERGE(F, Id, Size, Full)                                  \
  template <class Whole>                                                           \
  inline void merge(Whole& to, const wire::F& from) {                              \
    VELO_WIRE_MEMBERS_##F(F, VELO_COPY_SCALAR, VELO_COPY_TEXT, VELO_LEV1_NO_MERGE) \
  }
#define VELO_LEV1_NO_MERGE(S, M)
#define VELO_LEV1_NOT_A_PART(...)
VELO_LEV1_FIELDS(VELO_LEV1_NOT_A_PART, VELO_LEV1_NOT_A_PART, VELO_LEV1_DEFINE_MERGE, VELO_LEV1_NOT_A_PART)
#undef VELO_LEV1_DEFINE_MERGE
#undef VELO_LEV1_NO_MERGE
#undef VELO_LEV1_NOT_A_PART

}  // namespace VELOLEV1API
