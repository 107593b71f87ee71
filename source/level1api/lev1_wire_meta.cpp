/*
 * Names a member's type from the dictionary, falling back to its declared type name.
 */
#include "level1api/lev1_wire_meta.h"

namespace VELOLEV1API::wire {

const char* dictionary_type_name(const MemberInfo& member) {
  const DictionaryType* type = dictionary_type(member.name);
  return type != nullptr ? type->name : member.type_name;
}

}  // namespace VELOLEV1API::wire
