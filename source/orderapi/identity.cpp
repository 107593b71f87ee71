// The version switch of a program that carries the order-entry API prints its version.
#include "orderapi/identity.h"

#include "util/texttools.h"

namespace {
const bool version_registered = (VeloBase::set_version_text(VELO_ORDER_VERSION_TEXT), true);
}  // namespace
