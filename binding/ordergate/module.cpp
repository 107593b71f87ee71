// Initialisation of the extension module _ordergate.
#include "binding/common/classtable.h"
#include "binding/common/globalvars.h"
#include "binding/common/moduleinit.h"
#include "binding/common/nullmarkers.h"
#include "binding/ordergate/parts.h"
#include "binding/ordergate/traits.h"
#include "orderapi/VeloZephTraderApi.h"
#include "orderapi/VeloZephTraderApiStructMeta.h"

namespace ordergate {
namespace {

struct CharConstant {
  const char* name;
  char value;
};

// VELO_ZEPH_<prefix>_<name>, in the order of registration.
constexpr CharConstant kCharConstants[] = {
#define VELO_CHAR(prefix, name, character) {"VELO_ZEPH_" #prefix "_" #name, character},
#include "binding/ordergate/charconstants.inc"
#undef VELO_CHAR
};

// The module's integers: where a subscribed flow starts at login.
struct IntConstant {
  const char* name;
  int value;
};
#define VELO_RESUME_CONSTANT(Name, Value) {#Name, ZIVOZUVUVERU::Name},
constexpr IntConstant kIntConstants[] = {VELO_ORDER_RESUME_TYPES(VELO_RESUME_CONSTANT)};
#undef VELO_RESUME_CONSTANT
#define VELO_RESUME_NAME(Name, Value) #Name,
constexpr const char* kIntConstantNames[] = {VELO_ORDER_RESUME_TYPES(VELO_RESUME_NAME)};
#undef VELO_RESUME_NAME

// The variables are added once: the object lives as long as the process.
bool markers_added = false;
bool constants_added = false;

bool add_null_markers(PyObject* variables) {
  if (!markers_added) markers_added = velobind::add_null_markers(variables);
  return markers_added;
}

bool add_char_constants(PyObject* variables) {
  if (constants_added) return true;
  for (const CharConstant& constant : kCharConstants)
    if (!velobind::add_char_constant(variables, constant.name, &constant.value)) return false;
  constants_added = true;
  return true;
}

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
  static PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_ordergate", nullptr, -1,
                                   methods.data(),        nullptr,      nullptr, nullptr,
                                   nullptr};
  static velobind::TypeTable table{};

  PyObject* variables = nullptr;
  PyObject* module = velobind::create_module(definition, table, types, &variables);
  if (!module) return nullptr;
  bool ok = add_null_markers(variables);
  for (const IntConstant& constant : kIntConstants)
    ok = ok && velobind::add_int_constant(module, constant.name, constant.value);
  ok = ok && add_char_constants(variables) &&
       velobind::add_class_table(module, {Traits::kApiClass,
                                          {"CreateZephTraderApi", "GetApiVersion"},
                                          Traits::kSpiClass,
                                          ZIVOZUVUVERU::meta::all_structs(),
                                          kIntConstantNames});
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
}  // namespace ordergate

PyMODINIT_FUNC PyInit__ordergate() { return ordergate::initialise(); }
