// Structure functions of one group of API structures: queries II.
// A translation unit per group keeps the generated code parallel in the build.
#include "binding/ordergate/parts.h"
#include "binding/ordergate/structures.h"

namespace ordergate {

VELO_ORDERGATE_STRUCTURE_PART(query2_structures_part, VELO_STRUCTS_QUERIES2)

}  // namespace ordergate
