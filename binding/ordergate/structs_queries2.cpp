// Structure functions of one group of API structures: queries II.
// The member lists in orderapi/data/ generate everything here.
#include "binding/ordergate/parts.h"
#include "binding/ordergate/structures.h"

namespace ordergate {

velobind::BindingPart& query2_structures_part() {
  static velobind::BindingPart part;
  return part;
}

namespace {

#define VELO_ADD_STRUCTURE(S) add_structure<::ZIVOZUVUVERU::S>(part);

const bool query2_structures_part_filled = [] {
  velobind::BindingPart& part = query2_structures_part();
  VELO_STRUCTS_QUERIES2(VELO_ADD_STRUCTURE)
  return true;
}();

#undef VELO_ADD_STRUCTURE

}  // namespace
}  // namespace ordergate
