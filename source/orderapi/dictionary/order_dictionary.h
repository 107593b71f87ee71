#pragma once
// The order-entry module's field dictionary: one static descriptor for each of its 963 wire
// fields, registered while the library loads, before the module's initialisation can run.
// Two groups, registered in this order: the 198 query fields (ascending id; at an id shared by
// a result Set and a Param, the Set first; the four envelopes last), then the 765 Zeph fields
// in ascending id. Nothing in the module reads the dictionary; it is here for what describes
// the wire, and for tests.

#include <cstddef>

#include "fields/fielddictionary.h"

namespace ZIVOZUVUVERU::dictionary {

constexpr std::size_t kQueryFieldCount = 198;
constexpr std::size_t kZephFieldCount = 765;

// The groups, registered (the registration runs at load; calling these never registers).
const VeloBase::FieldGroup& query_fields();
const VeloBase::FieldGroup& zeph_fields();

}  // namespace ZIVOZUVUVERU::dictionary
