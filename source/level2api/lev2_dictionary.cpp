// Registration of the level-2 field dictionary at load.
#include "level2api/lev2_dictionary.h"

#include "fields/listed_fields.h"
#include "level2api/lev2_wire_fields.h"

namespace VELOLEV2API::dictionary {
namespace {

using Listed = VeloBase::ListedFields<wire::kWireFields>;

VELO_DEFINE_FIELD_GROUP(g_fields, Listed::kRows)

// The dictionary's one static initialiser: every field described from its own member list.
const bool g_registered = (g_fields.register_fields(&Listed::member_list), true);

}  // namespace

const VeloBase::FieldGroup& fields() { return g_fields; }

}  // namespace VELOLEV2API::dictionary
