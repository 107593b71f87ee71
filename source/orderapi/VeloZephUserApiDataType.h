#pragma once
// Scalar value types of the order-entry API structures (TVeloZeph...Type).

#include "orderapi/data/scalar_types.def"

namespace ZIVOZUVUVERU {

#define VELO_DEFINE_SCALAR_TYPE(Name, CType) typedef CType Name;
VELO_ZEPH_SCALAR_TYPES(VELO_DEFINE_SCALAR_TYPE)
#undef VELO_DEFINE_SCALAR_TYPE

}  // namespace ZIVOZUVUVERU
