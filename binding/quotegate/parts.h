#pragma once
// The binding parts of _quotegate. The module's method table is their rows in
// this order (module.cpp joins them):
//   runtime_rows_part()    SWIG_PyInstanceMethod_New
//   null_marker_part()     set_null, is_null
//   structures_part()      per level-1 record S, in declaration order: S_<M>_set/_get
//                          per member, new_S, delete_S, S_swigregister, S_swiginit
//   callback_class_part()  CVeloZephXMdSpi_<callback> in slot order, new_, delete_,
//                          disown_, _swigregister, _swiginit
//   api_class_part()       CVeloZephXMdApi_CreateZephXMdApi, _GetApiVersion, the
//                          operations in slot order, _swigregister
// The plain pointer types come from velobind::runtime_part(), whose rows the
// module leaves out: its maker of instance methods has the name above.
// A new source file of the binding defines its own part (rows follow the order
// of definition within one file) and is added to the join in module.cpp.
#include "binding/common/methodtable.h"
#include "binding/common/pyobjects.h"
#include "level1api/identity.h"

namespace quotegate {

// The name of the module's instance-method maker, which the companion module uses.
inline constexpr const char* kInstanceMethodName = "SWIG_PyInstanceMethod_New";

velobind::BindingPart& runtime_rows_part();
velobind::BindingPart& null_marker_part();
velobind::BindingPart& structures_part();
velobind::BindingPart& callback_class_part();
velobind::BindingPart& api_class_part();
// Pointer types without functions of their own: the character arrays of the
// records' text members and the code lists (char **).
velobind::BindingPart& array_types_part();

// Adds the functions of level-1 record S to `part` (VELO_STRUCTURE_PART).
#define VELO_QUOTEGATE_ADD_STRUCTURE(S) ::velobind::add_structure<::VELOLEV1API::S>(part, VELO_LEV1_NAMESPACE_TEXT);

// The class pointer types.
extern velobind::TypeSlot md_api_type;  // <namespace>::CVeloZephXMdApi *
extern velobind::TypeSlot md_spi_type;  // <namespace>::CVeloZephXMdSpi *

}  // namespace quotegate
