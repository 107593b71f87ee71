// Initialisation of the extension module _quotegate.
#include "binding/common/moduleinit.h"
#include "binding/quotegate/parts.h"
#include "level1api/VeloZephXMdApiStructMeta.h"

// The module's integers: where a subscribed flow starts at login, X(name, value).
// No operation of this module takes them; programs written for the order-entry
// module find them here too.
#define VELO_QUOTEGATE_INTEGERS(X) \
  X(VELO_TERT_RESTART, 0)          \
  X(VELO_TERT_RESUME, 1)           \
  X(VELO_TERT_QUICK, 2)

namespace quotegate {
namespace {

// VELO_ZEPH_<prefix>_<name>, in the order of registration, each after the heading
// of the typedef that takes it.
constexpr velobind::CodeRow kCodes[] = {
#define VELO_CHAR_TYPE VELO_CODE_TYPE_ROW
#define VELO_CHAR VELO_CODE_CHAR_ROW
#include "binding/quotegate/charconstants.inc"
#undef VELO_CHAR
#undef VELO_CHAR_TYPE
};

#define VELO_INT_CONSTANT(Name, Value) {#Name, Value},
constexpr velobind::IntConstant kIntConstants[] = {VELO_QUOTEGATE_INTEGERS(VELO_INT_CONSTANT)};
#undef VELO_INT_CONSTANT
#define VELO_INT_NAME(Name, Value) #Name,
constexpr const char* kIntConstantNames[] = {VELO_QUOTEGATE_INTEGERS(VELO_INT_NAME)};
#undef VELO_INT_NAME

// How cvar shows itself.
constexpr velobind::VariablesLook kVariablesLook{"swigvarlink", "Swig var link object",
                                                 "<Swig global variables>",
                                                 "Failure to create SWIG globals."};

PyObject* initialise() {
  static std::vector<PyMethodDef> methods = velobind::join_methods(
      {&runtime_rows_part(), &null_marker_part(), &structures_part(), &callback_class_part(),
       &api_class_part()});
  static std::vector<velobind::TypeSlot*> types = velobind::join_types(
      {&structures_part(), &api_class_part(), &callback_class_part(), &array_types_part(),
       &velobind::runtime_part()});
  static PyModuleDef definition = velobind::module_definition("_quotegate", methods);
  static velobind::TypeTable table{};

  return velobind::initialise_module(
      {definition, table, types, kIntConstants, kCodes, &kVariablesLook},
      {"CVeloZephXMdApi",
       {"CreateZephXMdApi", "GetApiVersion"},
       "CVeloZephXMdSpi",
       VELOLEV1API::meta::all_structs(),
       kIntConstantNames,
       kInstanceMethodName});
}

}  // namespace
}  // namespace quotegate

PyMODINIT_FUNC PyInit__quotegate() { return quotegate::initialise(); }
