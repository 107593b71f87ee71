// Structure functions of one group of API structures: session and order flow.
// The first twenty open the structure block; the name-server user information
// and the connection information close it.
// A translation unit per group keeps the generated code parallel in the build.
#include "binding/common/structures.h"
#include "binding/ordergate/parts.h"
#include "orderapi/VeloZephTraderApiStructMeta.h"

namespace ordergate {

VELO_STRUCTURE_PART(session_structures_part, VELO_STRUCTS_SESSION_HEAD, VELO_ORDERGATE_ADD_STRUCTURE)

VELO_STRUCTURE_PART(closing_structures_part, VELO_STRUCTS_SESSION_TAIL, VELO_ORDERGATE_ADD_STRUCTURE)

}  // namespace ordergate
