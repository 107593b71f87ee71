#pragma once
// Metadata of the API structures, all compile-time constants:
//   StructMeta<S>::members    MemberInfo per member, declaration order
//   StructMeta<S>::info       StructInfo (name, size, alignment, members)
//   all_structs()             every structure's StructInfo, in registry order
//   find_struct(name)         lookup by structure name
// Consumers iterate these instead of naming members; the member lists in orderapi/data/
// stay the only place that spells members out.

#include <cstddef>
#include <iterator>
#include <span>
#include <string_view>

#include "orderapi/VeloZephTraderApiStruct.h"
#include "orderapi/member_meta.h"

#define VELO_ORDER_STRUCT_META(S) VELO_DEFINE_STRUCT_META(ZIVOZUVUVERU, S, VELO_ORDER_DESCRIBE_SCALAR)
VELO_ORDER_STRUCTS(VELO_ORDER_STRUCT_META)
#undef VELO_ORDER_STRUCT_META

namespace ZIVOZUVUVERU::meta {

VELO_DEFINE_STRUCT_REGISTRY(VELO_ORDER_STRUCTS)

}  // namespace ZIVOZUVUVERU::meta
