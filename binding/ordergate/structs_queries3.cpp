// Structure functions of one group of API structures: queries III.
// The member lists in orderapi/data/ generate everything here.
#include "binding/ordergate/parts.h"
#include "binding/ordergate/structures.h"

namespace ordergate {

velobind::BindingPart& query3_structures_part() {
  static velobind::BindingPart part;
  return part;
}

namespace {

#define VELO_ADD_STRUCTURE(S) add_structure<::ZIVOZUVUVERU::S>(part);

const bool query3_structures_part_filled = [] {
  velobind::BindingPart& part = query3_structures_part();
  VELO_STRUCTS_QUERIES3(VELO_ADD_STRUCTURE)
  return true;
}();

#undef VELO_ADD_STRUCTURE

}  // namespace
}  // namespace ordergate
