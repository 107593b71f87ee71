// Initialisation of the extension module _ordergate.
#include "binding/common/globalvars.h"
#include "binding/common/moduleinit.h"
#include "binding/common/nullmarkers.h"
#include "binding/ordergate/parts.h"
#include "orderapi/VeloZephTraderApi.h"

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

using ZIVOZUVUVERU::VELO_TERT_QUICK;
using ZIVOZUVUVERU::VELO_TERT_RESTART;
using ZIVOZUVUVERU::VELO_TERT_RESUME;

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
  const bool ok = add_null_markers(variables) &&
                  velobind::add_int_constant(module, "VELO_TERT_RESTART", VELO_TERT_RESTART) &&
                  velobind::add_int_constant(module, "VELO_TERT_RESUME", VELO_TERT_RESUME) &&
                  velobind::add_int_constant(module, "VELO_TERT_QUICK", VELO_TERT_QUICK) &&
                  add_char_constants(variables);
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
