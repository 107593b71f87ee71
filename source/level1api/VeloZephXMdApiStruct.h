#pragma once
// The records of the level-1 API: plain records with natural alignment, members in
// declaration order, declared from the member lists in level1api/data/structs.def.

#include "fields/member_meta.h"
#include "level1api/VeloZephXMdApiDataType.h"
#include "level1api/data/structs.def"

namespace VELOLEV1API {

VELO_DEFINE_STRUCTS(VELO_LEV1_STRUCTS)

}  // namespace VELOLEV1API
