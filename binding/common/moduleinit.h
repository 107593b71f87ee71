#pragma once
// Steps shared by the initialisation functions of the modules.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>
#include <vector>

#include "binding/common/classtable.h"
#include "binding/common/globalvars.h"
#include "binding/common/typetable.h"

namespace velobind {

// A named integer of a module.
struct IntConstant {
  const char* name;
  long value;
};

// The definition of a module named `name` whose functions are `methods`
// (ending in the null row); the caller keeps both for the life of the process.
PyModuleDef module_definition(const char* name, std::vector<PyMethodDef>& methods);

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

// What a module is made of, for initialise_module.
struct ModuleContent {
  PyModuleDef& definition;
  TypeTable& table;
  const std::vector<TypeSlot*>& types;
  // Module attributes, in this order.
  std::span<const IntConstant> integers;
  // The code characters (CodeRow, classtable.h: the rows of the module's
  // charconstants.inc): read-only variables of cvar where the module has one,
  // module attributes (after the integers) where it has none; their headings
  // group them in the class table.
  std::span<const CodeRow> codes;
  // The look of cvar; null: the module has no cvar. cvar holds the null
  // markers, then the code characters; both are added once, as cvar lives as
  // long as the process.
  const VariablesLook* variables_look = nullptr;
};

// The whole initialisation of a module: creates it from `content`, adds its
// constants and then its class table. Returns the module (new reference), or
// null with an error.
PyObject* initialise_module(const ModuleContent& content, const ClassTable& classes);

}  // namespace velobind
