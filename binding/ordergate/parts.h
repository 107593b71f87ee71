#pragma once
// The binding parts of _ordergate. The module's method table is their rows in
// this order (module.cpp joins them):
//   velobind::runtime_part()   VELO_PyInstanceMethod_New
//   null_marker_part()         set_null, is_null
//   structure parts            per structure S: S_<M>_set/_get per member, new_S,
//                              delete_S, S_swigregister, S_swiginit; the structures
//                              of session and order flow (all but the last two),
//                              transfers and inquiries, queries I, II, III, then
//                              CVeloZephFensUserInfoField and CVeloZephConnectionInfoField
//   callback_class_part()      CVeloZephTraderSpi_<callback> in slot order, new_, delete_,
//                              disown_, _swigregister, _swiginit
//   api_class_part()           CVeloZephTraderApi_CreateZephTraderApi, _GetApiVersion,
//                              the operations in slot order, _swigregister
// A new source file of the binding defines its own part (rows follow the order
// of definition within one file) and is added to the join in module.cpp.
#include "binding/common/methodtable.h"
#include "binding/common/pyobjects.h"
#include "orderapi/identity.h"

namespace ordergate {

velobind::BindingPart& null_marker_part();
// The structure functions, one part per group (structs_*.cpp), in table order.
velobind::BindingPart& session_structures_part();
velobind::BindingPart& transfer_structures_part();
velobind::BindingPart& query1_structures_part();
velobind::BindingPart& query2_structures_part();
velobind::BindingPart& query3_structures_part();
velobind::BindingPart& closing_structures_part();
velobind::BindingPart& callback_class_part();
velobind::BindingPart& api_class_part();
// Pointer types without functions of their own: the character arrays of the
// structures' text members.
velobind::BindingPart& array_types_part();

// Adds the functions of order-entry structure S to `part` (VELO_STRUCTURE_PART).
#define VELO_ORDERGATE_ADD_STRUCTURE(S) ::velobind::add_structure<::ZIVOZUVUVERU::S>(part, VELO_ORDER_NAMESPACE_TEXT);

// The class pointer types.
extern velobind::TypeSlot trader_api_type;  // <namespace>::CVeloZephTraderApi *
extern velobind::TypeSlot trader_spi_type;  // <namespace>::CVeloZephTraderSpi *

}  // namespace ordergate
