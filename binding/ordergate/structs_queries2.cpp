// Structure functions of one group of API structures: queries II.
// A translation unit per group keeps the generated code parallel in the build.
#include "binding/common/structures.h"
#include "binding/ordergate/parts.h"
#include "orderapi/VeloZephTraderApiStructMeta.h"

namespace ordergate {

VELO_STRUCTURE_PART(query2_structures_part, VELO_STRUCTS_QUERIES2, VELO_ORDERGATE_ADD_STRUCTURE)

}  // namespace ordergate
