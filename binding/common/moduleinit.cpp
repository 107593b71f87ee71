/*
 * Builds an extension module in one pass: runtime types, module object, shared type table,
 * optional cvar object, constants, then the class table. initialise_module drives the steps and
 * stops at the first one that fails, giving up its reference to the half-made module. Two flags
 * outlive the call and record that cvar already has its markers and characters, so a repeated
 * initialisation does not add them again.
 */
#include "binding/common/moduleinit.h"

#include "binding/common/nullmarkers.h"

namespace velobind {

PyModuleDef module_definition(const char* name, std::vector<PyMethodDef>& methods) {
  // The table's address is taken from the vector here, so adding rows to the vector afterwards
  // could leave the definition pointing at freed memory. The size -1 says that the module keeps
  // its state in globals.
  return {PyModuleDef_HEAD_INIT, name, nullptr, -1, methods.data(), nullptr, nullptr, nullptr,
          nullptr};
}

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
  // The dictionary takes a reference of its own, so the caller still owns the one in *variables;
  // on failure that one is cleared, leaving the caller nothing to release.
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
  // The length is given as 1, so a NUL byte still makes a one-character str, and a byte such as
  // 0x80, invalid alone in UTF-8, becomes U+DC80.
  PyObject* text = PyUnicode_DecodeUTF8(&value, 1, "surrogateescape");
  if (!text) return false;
  const int status = PyDict_SetItemString(PyModule_GetDict(module), name, text);
  Py_DECREF(text);
  return status == 0;
}

namespace {

// What cvar already holds. The runtime is compiled into each module, so each
// module has its own cvar and its own record of it.
bool markers_added = false;
bool characters_added = false;

bool add_markers(PyObject* variables) {
  if (!markers_added) markers_added = add_null_markers(variables);
  return markers_added;
}

bool add_characters(PyObject* variables, std::span<const CodeRow> codes) {
  if (characters_added) return true;
  for (const CodeRow& row : codes)
    if (row.constant && !add_char_constant(variables, row.constant, &row.code)) return false;
  characters_added = true;
  return true;
}

}  // namespace

PyObject* initialise_module(const ModuleContent& content, const ClassTable& classes) {
#if PY_VERSION_HEX < 0x03090000
  PyEval_InitThreads();
#endif
  PyObject* variables = nullptr;
  PyObject* module =
      content.variables_look
          ? create_module(content.definition, content.table, content.types, &variables,
                          *content.variables_look)
          : create_module(content.definition, content.table, content.types, nullptr);
  if (!module) return nullptr;
  // Once ok is false the && chains below skip the remaining steps, so the first error stays the
  // one reported.
  bool ok = !variables || add_markers(variables);
  for (const IntConstant& constant : content.integers)
    ok = ok && add_int_constant(module, constant.name, constant.value);
  if (variables)
    ok = ok && add_characters(variables, content.codes);
  else
    for (const CodeRow& row : content.codes)
      ok = ok && (!row.constant || add_char_constant_attribute(module, row.constant, row.code));
  ok = ok && add_class_table(module, classes, content.codes);
  Py_XDECREF(variables);
  if (!ok) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

}  // namespace velobind
