/*
 * Defines five binding parts and attaches to them one method row, the class pointer types and the
 * array types. All are objects at namespace scope, set up while the library loads, so they are in
 * place when module.cpp joins the parts.
 */
#include "binding/quotegate/parts.h"

#include "binding/common/structures.h"
#include "level1api/VeloZephXMdApiStructMeta.h"

namespace quotegate {

VELO_BINDING_PART(runtime_rows_part)
VELO_BINDING_PART(null_marker_part)
VELO_BINDING_PART(callback_class_part)
VELO_BINDING_PART(api_class_part)
VELO_BINDING_PART(array_types_part)

velobind::TypeSlot md_api_type{api_class_part(), "_p_" VELO_LEV1_NAMESPACE_TEXT "__CVeloZephXMdApi",
                               VELO_LEV1_NAMESPACE_TEXT "::CVeloZephXMdApi *"};
velobind::TypeSlot md_spi_type{callback_class_part(), "_p_" VELO_LEV1_NAMESPACE_TEXT "__CVeloZephXMdSpi",
                               VELO_LEV1_NAMESPACE_TEXT "::CVeloZephXMdSpi *"};

namespace {

const velobind::MethodRow instance_method_row{runtime_rows_part(), kInstanceMethodName,
                                              velobind::make_instance_method, METH_O};

// The call is made for its effect; the comma operator yields true, giving a namespace-scope
// constant whose initialiser runs it at load.
const bool array_types_declared =
    (velobind::declare_text_array_types(array_types_part(), VELOLEV1API::meta::all_structs()), true);

// The code lists of the subscription operations.
velobind::TypeSlot code_list_type{array_types_part(), "_p_p_char", "char **"};

}  // namespace

}  // namespace quotegate
