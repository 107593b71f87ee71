// Structure functions of one group of API structures: queries I.
// The member lists in orderapi/data/ generate everything here.
#include "binding/ordergate/parts.h"
#include "binding/ordergate/structures.h"

namespace ordergate {

velobind::BindingPart& query1_structures_part() {
  static velobind::BindingPart part;
  return part;
}

namespace {

#define VELO_ADD_STRUCTURE(S) add_structure<::ZIVOZUVUVERU::S>(part);

const bool query1_structures_part_filled = [] {
  velobind::BindingPart& part = query1_structures_part();
  VELO_STRUCTS_QUERIES1(VELO_ADD_STRUCTURE)
  return true;
}();

#undef VELO_ADD_STRUCTURE

}  // namespace
}  // namespace ordergate
