#pragma once
// The modules' static types of their own, each made ready once from one
// description: the slots it fills, every other slot CPython's default. A
// static type is never freed (its reference count starts at one).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velobind {

struct StaticType {
  const char* name;
  const char* doc;
  Py_ssize_t basicsize;
  unsigned long flags = Py_TPFLAGS_DEFAULT;
  newfunc make = nullptr;  // tp_new
  destructor dealloc = nullptr;
  reprfunc repr = nullptr;
  ternaryfunc call = nullptr;
  traverseproc traverse = nullptr;
  inquiry clear = nullptr;
  PyMethodDef* methods = nullptr;
  PyGetSetDef* getset = nullptr;
  Py_ssize_t weaklistoffset = 0;
};

// type filled from the description and made ready, the first time (true);
// false with an error where CPython refuses it. Interpreter lock held.
bool ready_static_type(PyTypeObject& type, const StaticType& description);

}  // namespace velobind
