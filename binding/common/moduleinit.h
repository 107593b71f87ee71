#pragma once
// Steps shared by the initialisation functions of the modules.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

#include "binding/common/globalvars.h"
#include "binding/common/typetable.h"

namespace velobind {

// Makes the runtime's types ready, creates the module from `def`, shares its
// type table and, when `variables` is given, puts the global-variable object
// (shown as `look` describes) into the module dictionary as "cvar" and hands a
// new reference to it back. Returns the module (new reference), or null with
// an error.
PyObject* create_module(PyModuleDef& def, TypeTable& table, const std::vector<TypeSlot*>& slots,
                        PyObject** variables, const VariablesLook& look = {});

// Puts an integer into the module's dictionary. False with an error on failure.
bool add_int_constant(PyObject* module, const char* name, long value);

// Puts a code character into the module's dictionary as a one-character str
// (the byte decoded as UTF-8 with surrogateescape). False with an error on failure.
bool add_char_constant_attribute(PyObject* module, const char* name, char value);

}  // namespace velobind
