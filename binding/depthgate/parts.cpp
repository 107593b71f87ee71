/*
 * Defines the binding parts and the two class pointer types that the module's files share through
 * parts.h; structures_part is defined in structures.cpp instead.
 */
#include "binding/depthgate/parts.h"

namespace depthgate {

VELO_BINDING_PART(runtime_rows_part)
VELO_BINDING_PART(null_marker_part)
VELO_BINDING_PART(callback_class_part)
VELO_BINDING_PART(api_class_part)

velobind::TypeSlot md_api_type{api_class_part(), "_p_" VELO_L2_NAMESPACE_TEXT "__CVeloZephLev2MdApi",
                               VELO_L2_NAMESPACE_TEXT "::CVeloZephLev2MdApi *"};
velobind::TypeSlot md_spi_type{callback_class_part(),
                               "_p_" VELO_L2_NAMESPACE_TEXT "__CVeloZephLev2MdSpi",
                               VELO_L2_NAMESPACE_TEXT "::CVeloZephLev2MdSpi *"};

namespace {

// The name is the constant that module.cpp also puts in its class table, so the two cannot differ.
const velobind::MethodRow instance_method_row{runtime_rows_part(), kInstanceMethodName,
                                              velobind::make_instance_method, METH_O};

}  // namespace

}  // namespace depthgate
