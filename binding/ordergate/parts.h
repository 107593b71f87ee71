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

namespace ordergate {

// The namespace of the order-entry API, as the overload messages name it.
inline constexpr const char* kApiNamespace = "ZIVOZUVUVERU";

velobind::BindingPart& null_marker_part();
velobind::BindingPart& callback_class_part();
velobind::BindingPart& api_class_part();
// Pointer types without functions of their own: the character arrays of the
// structures' text members.
velobind::BindingPart& array_types_part();

// The class pointer types.
extern velobind::TypeSlot trader_api_type;  // ZIVOZUVUVERU::CVeloZephTraderApi *
extern velobind::TypeSlot trader_spi_type;  // ZIVOZUVUVERU::CVeloZephTraderSpi *

}  // namespace ordergate
