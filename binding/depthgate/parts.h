#pragma once
// The binding parts of _depthgate. The module's method table is their rows in
// this order (module.cpp joins them):
//   runtime_rows_part()    SWIG_PyInstanceMethod_New
//   null_marker_part()     set_null, is_null
//   structures_part()      per level-2 structure S, in declaration order: S_<M>_set/_get
//                          per member, new_S, delete_S, S_swigregister, S_swiginit
//   callback_class_part()  the callback class functions
//   api_class_part()       CVeloZephLev2MdApi_GetApiVersion, ..., _swigregister
// The plain pointer types come from velobind::runtime_part(), whose rows the
// module leaves out: its maker of instance methods has the name above.
#include "binding/common/methodtable.h"
#include "binding/common/pyobjects.h"
// The macro below needs binding/depthgate/traits.h as well.
#include "level2api/identity.h"

namespace depthgate {

// The name of the module's instance-method maker, which the companion module uses.
inline constexpr const char* kInstanceMethodName = "SWIG_PyInstanceMethod_New";

velobind::BindingPart& runtime_rows_part();
velobind::BindingPart& null_marker_part();
velobind::BindingPart& structures_part();
velobind::BindingPart& callback_class_part();
velobind::BindingPart& api_class_part();

// Adds the functions of level-2 structure S to `part` (VELO_STRUCTURE_PART).
#define VELO_DEPTHGATE_ADD_STRUCTURE(S)                                            \
  ::velobind::add_structure<::VELOLEV2API::S>(part, VELO_L2_NAMESPACE_TEXT, \
                                              ::depthgate::Traits::kStructureAccess);

// The class pointer types.
extern velobind::TypeSlot md_api_type;  // <namespace>::CVeloZephLev2MdApi *
extern velobind::TypeSlot md_spi_type;  // <namespace>::CVeloZephLev2MdSpi *

}  // namespace depthgate
