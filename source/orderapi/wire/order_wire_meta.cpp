// Compiles the wire-field declarations and metadata once, so that their compile-time checks
// (registered sizes, stated offsets) run in every build of the library.
#include "orderapi/wire/order_wire_meta.h"

namespace ZIVOZUVUVERU::wire {

#define VELO_COUNT_ONE(...) +1
static_assert(0 VELO_ZEPH_FIELDS(VELO_COUNT_ONE, VELO_COUNT_ONE, VELO_COUNT_ONE, VELO_COUNT_ONE,
                                 VELO_COUNT_ONE) == 43,
              "43 Zeph message fields");
static_assert(0 VELO_QRY_PAIRS(VELO_COUNT_ONE, VELO_COUNT_ONE) == 46, "46 queries");
#undef VELO_COUNT_ONE
static_assert(all_wire_fields().size() == 43 + 4 + 2 * 46);

}  // namespace ZIVOZUVUVERU::wire
