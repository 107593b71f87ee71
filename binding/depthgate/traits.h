#pragma once
// What the shared binding runtime needs to know of _depthgate. Unlike the other
// two modules, its structure functions and null markers keep the interpreter
// lock throughout, a text getter decodes at most the member's size of the
// converted text, is_null's overloads take their scalars by value, and
// set_null(None) writes nothing and returns None.
#include "binding/common/nullmarkers.h"
#include "binding/common/structures.h"

namespace depthgate {

struct Traits {
  static constexpr velobind::AccessPolicy kStructureAccess{.hold_lock = true,
                                                           .cut_text_to_member = true};
  static constexpr velobind::NullMarkerPolicy kNullMarkers{.none = velobind::NoneText::nothing,
                                                           .hold_lock = true,
                                                           .is_null_by_value = true};
};

}  // namespace depthgate
