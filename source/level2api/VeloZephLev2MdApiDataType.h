#pragma once
// Value types of the level-2 module: TVeloZeph<Name> for the API structures and the factory,
// Zeph<Name> (namespace wire) for the wire fields, both from data/value_types.def.

#include "level2api/data/value_types.def"

namespace VELOLEV2API {

#define VELO_L2_API_SCALAR(Name, CType) typedef CType TVeloZeph##Name;
#define VELO_L2_API_ARRAY(Name, N) typedef char TVeloZeph##Name[N];
VELO_L2_SHARED_TYPES(VELO_L2_API_SCALAR, VELO_L2_API_ARRAY)
VELO_L2_API_ONLY_TYPES(VELO_L2_API_SCALAR, VELO_L2_API_ARRAY)
#undef VELO_L2_API_SCALAR
#undef VELO_L2_API_ARRAY

namespace wire {
#define VELO_L2_WIRE_SCALAR(Name, CType) typedef CType Zeph##Name;
#define VELO_L2_WIRE_ARRAY(Name, N) typedef char Zeph##Name[N];
VELO_L2_SHARED_TYPES(VELO_L2_WIRE_SCALAR, VELO_L2_WIRE_ARRAY)
VELO_L2_WIRE_ONLY_TYPES(VELO_L2_WIRE_SCALAR, VELO_L2_WIRE_ARRAY)
#undef VELO_L2_WIRE_SCALAR
#undef VELO_L2_WIRE_ARRAY
}  // namespace wire

}  // namespace VELOLEV2API
