// Structure functions of one group of API structures: transfers and inquiries.
// A translation unit per group keeps the generated code parallel in the build.
#include "binding/common/structures.h"
#include "binding/ordergate/parts.h"
#include "orderapi/VeloZephTraderApiStructMeta.h"

namespace ordergate {

VELO_STRUCTURE_PART(transfer_structures_part, VELO_STRUCTS_TRANSFERS, VELO_ORDERGATE_ADD_STRUCTURE)

}  // namespace ordergate
