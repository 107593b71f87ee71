// Registration of the level-1 field dictionary at load. Compiled into the level-1 module only:
// the level-2 module links the level-1 core but has a dictionary of its own.
#include "level1api/dictionary/lev1_dictionary.h"

#include "fields/listed_fields.h"
#include "level1api/lev1_wire_meta.h"

namespace VELOLEV1API::dictionary {
namespace {

using Listed = VeloBase::ListedFields<wire::kWireFieldRegistry>;

VELO_DEFINE_FIELD_GROUP(g_fields, Listed::kRows)

// The dictionary's one static initialiser: every field described from its own member list.
const bool g_registered = (g_fields.register_fields(&Listed::member_list), true);

}  // namespace

const VeloBase::FieldGroup& fields() { return g_fields; }

}  // namespace VELOLEV1API::dictionary
