// Compiles the API structure metadata once, with the checks that hold for the whole registry.
#include "orderapi/VeloZephTraderApiStructMeta.h"

namespace ZIVOZUVUVERU::meta {

static_assert(find_struct("CVeloZephInputOrderField") == &StructMeta<CVeloZephInputOrderField>::info);
// The name-server user information is sent whole as its 124-byte wire field.
static_assert(sizeof(CVeloZephFensUserInfoField) == 124);

}  // namespace ZIVOZUVUVERU::meta
