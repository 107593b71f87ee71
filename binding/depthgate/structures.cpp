// Structure functions of the level-2 structures, generated from their member lists.
#include "binding/common/structures.h"
#include "binding/depthgate/parts.h"
#include "binding/depthgate/traits.h"
#include "level2api/VeloZephLev2MdApiStructMeta.h"

namespace depthgate {

VELO_STRUCTURE_PART(structures_part, VELO_L2_STRUCTS, VELO_DEPTHGATE_ADD_STRUCTURE)

}  // namespace depthgate
