#pragma once
// What differs between the CPython versions the modules build for (3.11 to
// 3.13): each difference is one function here, so that the rest of the binding
// speaks one interface and names nothing private where a public name exists.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velobind {

// Whether the interpreter has begun to finish (Py_FinalizeEx under way). The
// public name came with 3.13; before it, only the private one answers.
inline bool interpreter_finishing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace velobind
