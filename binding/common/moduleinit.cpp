#include "binding/common/moduleinit.h"

namespace velobind {

PyObject* create_module(PyModuleDef& def, TypeTable& table, const std::vector<TypeSlot*>& slots,
                        PyObject** variables, const VariablesLook& look) {
  if (!this_name() || !ready_pointer_type()) return nullptr;
  PyObject* module = PyModule_Create2(&def, PYTHON_API_VERSION);
  if (!module) return nullptr;
  share_type_table(table, slots);
  if (!variables) return module;
  *variables = global_variables(look);
  if (!*variables) {
    Py_DECREF(module);
    return nullptr;
  }
  if (PyDict_SetItemString(PyModule_GetDict(module), "cvar", *variables) < 0) {
    Py_CLEAR(*variables);
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

bool add_int_constant(PyObject* module, const char* name, long value) {
  PyObject* number = PyLong_FromLong(value);
  if (!number) return false;
  const int status = PyDict_SetItemString(PyModule_GetDict(module), name, number);
  Py_DECREF(number);
  return status == 0;
}

bool add_char_constant_attribute(PyObject* module, const char* name, char value) {
  PyObject* text = PyUnicode_DecodeUTF8(&value, 1, "surrogateescape");
  if (!text) return false;
  const int status = PyDict_SetItemString(PyModule_GetDict(module), name, text);
  Py_DECREF(text);
  return status == 0;
}

}  // namespace velobind
