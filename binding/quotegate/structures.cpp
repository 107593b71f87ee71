// Structure functions of the level-1 records, generated from their member lists.
#include "binding/common/structures.h"
#include "binding/quotegate/parts.h"
#include "level1api/VeloZephXMdApiStructMeta.h"

namespace quotegate {

VELO_STRUCTURE_PART(structures_part, VELO_LEV1_STRUCTS, VELO_QUOTEGATE_ADD_STRUCTURE)

}  // namespace quotegate
