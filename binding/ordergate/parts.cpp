/*
 * Defines binding parts that module.cpp joins into the method and type tables, along with the
 * pointer types of the API and callback classes.
 */
#include "binding/ordergate/parts.h"

#include "binding/common/structures.h"
#include "orderapi/VeloZephTraderApiStructMeta.h"

namespace ordergate {

VELO_BINDING_PART(null_marker_part)
VELO_BINDING_PART(callback_class_part)
VELO_BINDING_PART(api_class_part)
VELO_BINDING_PART(array_types_part)

velobind::TypeSlot trader_api_type{api_class_part(), "_p_" VELO_ORDER_NAMESPACE_TEXT "__CVeloZephTraderApi",
                                   VELO_ORDER_NAMESPACE_TEXT "::CVeloZephTraderApi *"};
velobind::TypeSlot trader_spi_type{callback_class_part(), "_p_" VELO_ORDER_NAMESPACE_TEXT "__CVeloZephTraderSpi",
                                   VELO_ORDER_NAMESPACE_TEXT "::CVeloZephTraderSpi *"};

namespace {

// The comma operator yields true whatever the call returns, so initialising this constant declares
// the array types at load time, before initialise() joins them.
const bool array_types_declared =
    (velobind::declare_text_array_types(array_types_part(), ZIVOZUVUVERU::meta::all_structs()), true);

}  // namespace

}  // namespace ordergate
