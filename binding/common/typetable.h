#pragma once
// The module's table of type descriptors, shared in one interpreter.
//
// The first module of the system imported into an interpreter publishes its
// table in a capsule, attribute "type_pointer_capsule" of the placeholder
// module kRuntimeModule; modules imported later join the ring of tables behind
// it, and a descriptor whose key name another table of the ring already holds
// is shared instead of duplicated. The runtime version is part of the names,
// so modules built with another layout of these records never meet.
#include <vector>

#include "binding/common/pyobjects.h"

namespace velobind {

inline constexpr const char* kRuntimeModule = "velo_runtime_data1";
inline constexpr const char* kTypeCapsule = "velo_runtime_data1.type_pointer_capsule";

// One module's table; its layout is shared between modules.
struct TypeTable {
  TypeDescriptor** types;   // descriptors in use, size entries and a closing null
  std::size_t size;
  TypeTable* next;          // ring of the tables of one interpreter
  int filled;
};

// Builds `table` from the slots (first call only), joins or publishes the ring
// and points every slot at the descriptor in use. Errors are not reported: a
// table that cannot be published stays private to its module.
void share_type_table(TypeTable& table, const std::vector<TypeSlot*>& slots);

}  // namespace velobind
