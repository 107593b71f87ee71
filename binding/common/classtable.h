#pragma once
// The table of a module's classes that the shared companion helper (gateclasses.py)
// builds the Python classes from, exported as the module attribute "_classes":
//   {"api": (name, (static method, ...)),          the API class and its factories
//    "callback": name or None,                      the callback class, None while the
//                                                   module has no callback class functions
//    "structures": ((name, (member, ...)), ...),    every structure, members in order
//    "constants": (name, ...),                      module integers the companion re-exports
//    "instance_method": name,                       the module's instance-method maker
//    "member_kinds": {structure: (kind, ...)},      each member's kind (meta::kind_name:
//                                                   text, char, short, int, int64, double)
//    "signatures": {function: (result, (parameter, ...), required)},
//                                                   the Python types of the API and callback
//                                                   class functions (signatures.h)
//    "records": "structure" or "dict",              how a callback receives a structure: an
//                                                   instance of its class, or a dictionary
//    "record_char": "str" or "bytes",               a one-byte member in such a dictionary
//    "member_types": {structure: (type, ...)},      each member's declared type: the API's
//                                                   typedef, or "char [N]" for a text
//    "code_types": {type: (description, ((constant, code), ...))},
//                                                   each typedef that has code constants:
//                                                   its description and its constants with
//                                                   their one-character codes, in order
//    "parameter_names": {function: (name, ...)},    the Python names of the functions'
//                                                   parameters (signatures.h)
//    "results": text or None,                       what an operation's int result means
//    "record_maker": function,                      makes a structure's record natively
//                                                   (recordmaker.h), reading as the callbacks
//                                                   receive structures
//    "given_values": function,                      the values a program set on a structure
//                                                   that its bytes do not tell (givenvalues.h)
//    "structure_checker": function,                 makes a request's native checker and
//                                                   filler from the client's rules
//                                                   (structurechecker.h)
//    "client_lock": type,                           the client's locks, counted per thread
//                                                   (clientlock.h)
//    "session_owner": type,                         the owner of a client's session
//                                                   (sessionowner.h)
//    "async_wake": type,                            the settling of the client's asyncio
//                                                   waiters (asyncwake.h)
//    "whole_steps": type}                           steps run whole whatever a signal
//                                                   handler raises (wholesteps.h)
// The functions behind them follow the module's naming: <class>_<method>,
// new_<class>, delete_<class>, <class>_swigregister, <class>_swiginit,
// <structure>_<member>_get/_set.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <span>

#include "binding/common/methodtable.h"
#include "fields/member_meta.h"

namespace velobind {

// A row of a module's code list (its charconstants.inc): a typedef's heading
// (constant null) or one of its constants (type and description null), the
// constants following their heading.
struct CodeRow {
  const char* type;
  const char* description;
  const char* constant;
  char code;
};

// The rows of a charconstants.inc, in an array of CodeRow:
//   constexpr velobind::CodeRow kCodes[] = {
//   #define VELO_CHAR_TYPE VELO_CODE_TYPE_ROW
//   #define VELO_CHAR VELO_CODE_CHAR_ROW
//   #include "binding/<module>/charconstants.inc"
//   #undef VELO_CHAR
//   #undef VELO_CHAR_TYPE
//   };
#define VELO_CODE_TYPE_ROW(type, description) {#type, description, nullptr, 0},
#define VELO_CODE_CHAR_ROW(prefix, name, character) \
  {nullptr, nullptr, "VELO_ZEPH_" #prefix "_" #name, character},

struct ClassTable {
  const char* api_class;
  std::initializer_list<const char*> api_statics;
  const char* callback_class;  // null: none yet
  std::span<const VeloBase::meta::StructInfo* const> structures;
  std::span<const char* const> constants;
  const char* instance_method = kInstanceMethodName;
  // How callbacks receive structures (the director's Traits::Structures).
  const char* records = "structure";
  const char* record_char = "str";
};

// Adds "_classes" to the module, its "code_types" from the module's code rows; false
// with a Python error.
bool add_class_table(PyObject* module, const ClassTable& table, std::span<const CodeRow> codes);

}  // namespace velobind
