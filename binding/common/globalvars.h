#pragma once
// The global-variable object ("cvar") of a module: named variables, each read
// through its getter and written through its setter. str() lists the names,
// the most recently added first.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velobind {

// Getter: a new reference to the value, or null with an error.
using VariableGetter = PyObject* (*)(const void* context);
// Setter: 0 when the value was taken, 1 (with an error set) when refused.
// value is null when the variable is deleted.
using VariableSetter = int (*)(const char* name, const void* context, PyObject* value);

// How the global-variable object shows itself to Python: the name and
// documentation of its type, its repr, and the TypeError text when it cannot
// be made. A module whose interface fixes these passes its own look to the
// first call of global_variables() (create_module does); later looks are ignored.
struct VariablesLook {
  const char* type_name = "velovarlink";
  const char* doc = "read-only variables of the module";
  const char* repr = "<Global variables>";
  const char* failure = "Failure to create the global variables of the module";
};

// The module's global-variable object, created on first use and kept for the
// life of the process (new reference), or null with an error.
PyObject* global_variables(const VariablesLook& look = {});

// Adds a variable in front of the list. False with an error on failure.
bool add_variable(PyObject* variables, const char* name, VariableGetter getter,
                  VariableSetter setter, const void* context = nullptr);

// Setter of every read-only variable: raises AttributeError
// "Variable <name> is read-only." and returns 1.
int read_only(const char* name, const void* context, PyObject* value);

// A read-only variable whose value is one character (a one-character str).
bool add_char_constant(PyObject* variables, const char* name, const char* value);

}  // namespace velobind
