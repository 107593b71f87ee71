#pragma once
// The level-1 field dictionary: one descriptor per wire field, registered when the module
// is loaded, in ascending field id, each described from the field's member list. No member is
// a key member, so the key comparison finds every two records of a field equal. Nothing in the
// module reads the dictionary after it is built.

#include "fields/fielddictionary.h"

namespace VELOLEV1API::dictionary {

// The registered fields, their descriptors and the field table.
const VeloBase::FieldGroup& fields();

}  // namespace VELOLEV1API::dictionary
