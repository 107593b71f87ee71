// Structure functions of one group of API structures: transfers and
// inquiries.
// The member lists in orderapi/data/ generate everything here.
#include "binding/ordergate/parts.h"
#include "binding/ordergate/structures.h"

namespace ordergate {

velobind::BindingPart& transfer_structures_part() {
  static velobind::BindingPart part;
  return part;
}

namespace {

#define VELO_ADD_STRUCTURE(S) add_structure<::ZIVOZUVUVERU::S>(part);

const bool transfer_structures_part_filled = [] {
  velobind::BindingPart& part = transfer_structures_part();
  VELO_STRUCTS_TRANSFERS(VELO_ADD_STRUCTURE)
  return true;
}();

#undef VELO_ADD_STRUCTURE

}  // namespace
}  // namespace ordergate
