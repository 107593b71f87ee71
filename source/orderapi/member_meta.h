#pragma once
// Member metadata of the order-entry structures and wire fields: the generic metadata of
// fields/member_meta.h, with the order-entry namespace in error texts.

#include "fields/member_meta.h"
#include "orderapi/identity.h"

namespace ZIVOZUVUVERU::meta {

using namespace ::VeloBase::meta;

}  // namespace ZIVOZUVUVERU::meta

// V rows of the order-entry structures: error texts name the typedef within the namespace.
#define VELO_ORDER_DESCRIBE_SCALAR(S, M, Type, ...) VELO_DESCRIBE_QUALIFIED(VELO_ORDER_NAMESPACE_TEXT, S, M, Type, __VA_ARGS__)
