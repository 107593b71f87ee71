// Initialisation of the extension module _ordergate.
#include "binding/common/moduleinit.h"
#include "binding/ordergate/parts.h"
#include "binding/ordergate/traits.h"
#include "orderapi/VeloZephTraderApi.h"
#include "orderapi/VeloZephTraderApiStructMeta.h"

namespace ordergate {
namespace {

// VELO_ZEPH_<prefix>_<name>, in the order of registration, each after the heading
// of the typedef that takes it.
constexpr velobind::CodeRow kCodes[] = {
#define VELO_CHAR_TYPE VELO_CODE_TYPE_ROW
#define VELO_CHAR VELO_CODE_CHAR_ROW
#include "binding/ordergate/charconstants.inc"
#undef VELO_CHAR
#undef VELO_CHAR_TYPE
};

// The module's integers: where a subscribed flow starts at login.
#define VELO_RESUME_CONSTANT(Name, Value) {#Name, ZIVOZUVUVERU::Name},
constexpr velobind::IntConstant kIntConstants[] = {VELO_ORDER_RESUME_TYPES(VELO_RESUME_CONSTANT)};
#undef VELO_RESUME_CONSTANT
#define VELO_RESUME_NAME(Name, Value) #Name,
constexpr const char* kIntConstantNames[] = {VELO_ORDER_RESUME_TYPES(VELO_RESUME_NAME)};
#undef VELO_RESUME_NAME

// cvar shows itself in the runtime's own look.
constexpr velobind::VariablesLook kVariablesLook{};

PyObject* initialise() {
  static std::vector<PyMethodDef> methods = velobind::join_methods(
      {&velobind::runtime_part(), &null_marker_part(), &session_structures_part(),
       &transfer_structures_part(), &query1_structures_part(), &query2_structures_part(),
       &query3_structures_part(), &closing_structures_part(), &callback_class_part(),
       &api_class_part()});
  static std::vector<velobind::TypeSlot*> types = velobind::join_types(
      {&session_structures_part(), &transfer_structures_part(), &query1_structures_part(),
       &query2_structures_part(), &query3_structures_part(), &closing_structures_part(),
       &callback_class_part(), &api_class_part(), &array_types_part(), &velobind::runtime_part()});
  static PyModuleDef definition = velobind::module_definition("_ordergate", methods);
  static velobind::TypeTable table{};

  return velobind::initialise_module(
      {definition, table, types, kIntConstants, kCodes, &kVariablesLook},
      {Traits::kApiClass,
       {"CreateZephTraderApi", "GetApiVersion"},
       Traits::kSpiClass,
       ZIVOZUVUVERU::meta::all_structs(),
       kIntConstantNames});
}

}  // namespace
}  // namespace ordergate

PyMODINIT_FUNC PyInit__ordergate() { return ordergate::initialise(); }
