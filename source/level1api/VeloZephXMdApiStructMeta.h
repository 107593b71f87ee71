#pragma once
// Metadata of the level-1 records, all compile-time constants:
//   VeloBase::meta::StructMeta<S>::info   StructInfo (name, size, alignment, members)
//   all_structs()                         every record's StructInfo, in declaration order
//   find_struct(name)                     lookup by record name
// Consumers iterate these instead of naming members.

#include <cstddef>
#include <span>
#include <string_view>

#include "fields/member_meta.h"
#include "level1api/VeloZephXMdApiStruct.h"
#include "level1api/identity.h"

// V rows of the level-1 records: error texts name the typedef within the namespace.
#define VELO_LEV1_DESCRIBE_SCALAR(S, M, Type) VELO_DESCRIBE_QUALIFIED(VELO_LEV1_NAMESPACE_TEXT, S, M, Type)

#define VELO_LEV1_STRUCT_META(S) VELO_DEFINE_STRUCT_META(VELOLEV1API, S, VELO_LEV1_DESCRIBE_SCALAR)
VELO_LEV1_STRUCTS(VELO_LEV1_STRUCT_META)
#undef VELO_LEV1_STRUCT_META

namespace VELOLEV1API::meta {

using VeloBase::meta::Kind;
using VeloBase::meta::MemberInfo;
using VeloBase::meta::StructInfo;
using VeloBase::meta::StructMeta;

VELO_DEFINE_STRUCT_REGISTRY(VELO_LEV1_STRUCTS)

}  // namespace VELOLEV1API::meta
