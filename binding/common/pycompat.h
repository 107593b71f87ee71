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

// Whether the object of a weak reference is still there (interpreter lock
// held). 3.13 reads it by a new reference and deprecates the borrowed read.
inline bool weak_referent_alive(PyObject* ref) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* object = nullptr;
  const int found = PyWeakref_GetRef(ref, &object);
  Py_XDECREF(object);
  if (found < 0) PyErr_Clear();
  return found > 0;
#else
  return PyWeakref_GetObject(ref) != Py_None;
#endif
}

// The object of a weak reference, a new reference, or null (gone, or an
// error, cleared). Interpreter lock held.
inline PyObject* weak_referent(PyObject* ref) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* object = nullptr;
  if (PyWeakref_GetRef(ref, &object) < 0) PyErr_Clear();
  return object;
#else
  PyObject* object = PyWeakref_GetObject(ref);
  if (!object) {
    PyErr_Clear();
    return nullptr;
  }
  return object == Py_None ? nullptr : Py_NewRef(object);
#endif
}

}  // namespace velobind
