#pragma once
// The level-2 module's field dictionary: one static descriptor for each of its wire fields,
// registered while the library loads, in registration order (data/wire_fields.def), each
// described from the field's member list. No level-2 member is part of a key, so comparing
// the keys of two records of any field gives 0. Nothing in the module reads the dictionary.

#include "fields/fielddictionary.h"

namespace VELOLEV2API::dictionary {

// The registered group (the registration runs at load; calling this never registers).
const VeloBase::FieldGroup& fields();

}  // namespace VELOLEV2API::dictionary
