// Compiles the wire-field declarations and metadata once, so that their compile-time checks
// (registered sizes, stated offsets) run in every build of the library.
#include "orderapi/wire/order_wire_meta.h"

namespace ZIVOZUVUVERU::wire {

#define VELO_COUNT_ONE(...) +1
constexpr std::size_t kZephMessageFields =
    0 VELO_ZEPH_FIELDS(VELO_COUNT_ONE, VELO_COUNT_ONE, VELO_COUNT_ONE, VELO_COUNT_ONE, VELO_COUNT_ONE);
constexpr std::size_t kQueries = 0 VELO_QRY_PAIRS(VELO_COUNT_ONE, VELO_COUNT_ONE);
#undef VELO_COUNT_ONE
// Every field of the lists: the Zeph message fields, the four query envelopes, and the Param
// and the Set of each query.
static_assert(all_wire_fields().size() == kZephMessageFields + 4 + 2 * kQueries);

}  // namespace ZIVOZUVUVERU::wire
