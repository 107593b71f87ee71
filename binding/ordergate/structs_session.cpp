// Structure functions of one group of API structures: session and order flow.
// The first twenty open the structure block; the name-server user information
// and the connection information close it.
// The member lists in orderapi/data/ generate everything here.
#include "binding/ordergate/parts.h"
#include "binding/ordergate/structures.h"

namespace ordergate {

velobind::BindingPart& session_structures_part() {
  static velobind::BindingPart part;
  return part;
}

velobind::BindingPart& closing_structures_part() {
  static velobind::BindingPart part;
  return part;
}

namespace {

#define VELO_ADD_STRUCTURE(S) add_structure<::ZIVOZUVUVERU::S>(part);

const bool session_structures_part_filled = [] {
  velobind::BindingPart& part = session_structures_part();
  VELO_STRUCTS_SESSION_HEAD(VELO_ADD_STRUCTURE)
  return true;
}();

const bool closing_structures_part_filled = [] {
  velobind::BindingPart& part = closing_structures_part();
  VELO_STRUCTS_SESSION_TAIL(VELO_ADD_STRUCTURE)
  return true;
}();

#undef VELO_ADD_STRUCTURE

}  // namespace
}  // namespace ordergate
