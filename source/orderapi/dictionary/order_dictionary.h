#pragma once
// The order-entry module's field dictionary: one static descriptor for each of its wire
// fields, registered while the library loads, before the module's initialisation can run.
// Two groups, registered in this order: the query fields (ascending id; at an id shared by a
// result Set and a Param, the Set first; the four envelopes last), then the Zeph fields in
// ascending id. Nothing in the module reads the dictionary; it is here for what describes the
// wire, and for tests.

#include "fields/fielddictionary.h"

namespace ZIVOZUVUVERU::dictionary {

// The groups, registered (the registration runs at load; calling these never registers).
const VeloBase::FieldGroup& query_fields();
const VeloBase::FieldGroup& zeph_fields();

}  // namespace ZIVOZUVUVERU::dictionary
