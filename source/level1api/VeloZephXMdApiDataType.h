#pragma once
// Value types of the level-1 API: the TVeloZeph...Type typedefs that its records and wire
// fields use, declared from data/scalar_types.def.

#include "level1api/data/scalar_types.def"

namespace VELOLEV1API {

#define VELO_LEV1_TYPEDEF(Name, Type) typedef Type Name;
VELO_LEV1_SCALAR_TYPES(VELO_LEV1_TYPEDEF)
#undef VELO_LEV1_TYPEDEF

static_assert(sizeof(TVeloZephLongVolumeType) == 8, "quantities are 64-bit");
static_assert(sizeof(TVeloZephVolumeType) == 4, "order counts are 32-bit despite the name");
static_assert(sizeof(TVeloZephFensVerType) == 2, "FensVer is the only short");

}  // namespace VELOLEV1API
