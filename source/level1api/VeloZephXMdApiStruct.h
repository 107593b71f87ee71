#pragma once
// The 20 records of the level-1 API: plain records with natural alignment, members in
// declaration order, declared from the member lists in level1api/data/structs.def.

#include "level1api/VeloZephXMdApiDataType.h"
#include "level1api/data/structs.def"

// Member declarations (the same expanders every member list uses).
#define VELO_DECLARE_SCALAR(S, M, Type) Type M;
#define VELO_DECLARE_TEXT(S, M, N) char M[N];

namespace VELOLEV1API {

#define VELO_LEV1_DEFINE_STRUCT(S) \
  struct S {                       \
    VELO_MEMBERS_##S(S, VELO_DECLARE_SCALAR, VELO_DECLARE_TEXT) \
  };
VELO_LEV1_STRUCTS(VELO_LEV1_DEFINE_STRUCT)
#undef VELO_LEV1_DEFINE_STRUCT

}  // namespace VELOLEV1API
