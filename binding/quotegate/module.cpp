// Initialisation of the extension module _quotegate.
#include "binding/common/classtable.h"
#include "binding/common/globalvars.h"
#include "binding/common/moduleinit.h"
#include "binding/common/nullmarkers.h"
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

struct CharConstant {
  const char* name;
  char value;
};

// VELO_ZEPH_<prefix>_<name>, in the order of registration.
constexpr CharConstant kCharConstants[] = {
#define VELO_CHAR(prefix, name, character) {"VELO_ZEPH_" #prefix "_" #name, character},
#include "binding/quotegate/charconstants.inc"
#undef VELO_CHAR
};

struct IntConstant {
  const char* name;
  int value;
};
#define VELO_INT_CONSTANT(Name, Value) {#Name, Value},
constexpr IntConstant kIntConstants[] = {VELO_QUOTEGATE_INTEGERS(VELO_INT_CONSTANT)};
#undef VELO_INT_CONSTANT
#define VELO_INT_NAME(Name, Value) #Name,
constexpr const char* kIntConstantNames[] = {VELO_QUOTEGATE_INTEGERS(VELO_INT_NAME)};
#undef VELO_INT_NAME

// How cvar shows itself.
constexpr velobind::VariablesLook kVariablesLook{"swigvarlink", "Swig var link object",
                                                 "<Swig global variables>",
                                                 "Failure to create SWIG globals."};

// The variables are added once: the object lives as long as the process.
bool markers_added = false;
bool constants_added = false;

bool add_char_constants(PyObject* variables) {
  if (constants_added) return true;
  for (const CharConstant& constant : kCharConstants)
    if (!velobind::add_char_constant(variables, constant.name, &constant.value)) return false;
  constants_added = true;
  return true;
}

PyObject* initialise() {
  static std::vector<PyMethodDef> methods = velobind::join_methods(
      {&runtime_rows_part(), &null_marker_part(), &structures_part(), &callback_class_part(),
       &api_class_part()});
  static std::vector<velobind::TypeSlot*> types = velobind::join_types(
      {&structures_part(), &api_class_part(), &callback_class_part(), &array_types_part(),
       &velobind::runtime_part()});
  static PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_quotegate", nullptr, -1,
                                   methods.data(),        nullptr,      nullptr, nullptr,
                                   nullptr};
  static velobind::TypeTable table{};

  PyObject* variables = nullptr;
  PyObject* module = velobind::create_module(definition, table, types, &variables, kVariablesLook);
  if (!module) return nullptr;
  if (!markers_added) markers_added = velobind::add_null_markers(variables);
  bool ok = markers_added;
  for (const IntConstant& constant : kIntConstants)
    ok = ok && velobind::add_int_constant(module, constant.name, constant.value);
  ok = ok && add_char_constants(variables) &&
       velobind::add_class_table(module, {"CVeloZephXMdApi",
                                          {"CreateZephXMdApi", "GetApiVersion"},
                                          "CVeloZephXMdSpi",
                                          VELOLEV1API::meta::all_structs(),
                                          kIntConstantNames,
                                          kInstanceMethodName});
#if PY_VERSION_HEX < 0x03090000
  PyEval_InitThreads();
#endif
  Py_DECREF(variables);
  if (!ok) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

}  // namespace
}  // namespace quotegate

PyMODINIT_FUNC PyInit__quotegate() { return quotegate::initialise(); }
