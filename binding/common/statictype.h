#pragma once
// The modules' static types of their own, each made ready once from one
// description: the slots it fills, every other slot CPython's default. A
// static type is never freed (its reference count starts at one).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velobind {

// The slots a description fills: (PyTypeObject's slot, the description's
// member, its type, its value where the description leaves it out).
#define VELO_STATIC_TYPE_SLOTS(X)                       \
  X(tp_name, name, const char*, nullptr)                \
  X(tp_doc, doc, const char*, nullptr)                  \
  X(tp_basicsize, basicsize, Py_ssize_t, 0)             \
  X(tp_flags, flags, unsigned long, Py_TPFLAGS_DEFAULT) \
  X(tp_new, make, newfunc, nullptr)                     \
  X(tp_dealloc, dealloc, destructor, nullptr)           \
  X(tp_repr, repr, reprfunc, nullptr)                   \
  X(tp_call, call, ternaryfunc, nullptr)                \
  X(tp_traverse, traverse, traverseproc, nullptr)       \
  X(tp_clear, clear, inquiry, nullptr)                  \
  X(tp_methods, methods, PyMethodDef*, nullptr)         \
  X(tp_getset, getset, PyGetSetDef*, nullptr)           \
  X(tp_weaklistoffset, weaklistoffset, Py_ssize_t, 0)

struct StaticType {
#define VELO_STATIC_TYPE_MEMBER(slot, member, type, initial) type member = initial;
  VELO_STATIC_TYPE_SLOTS(VELO_STATIC_TYPE_MEMBER)
#undef VELO_STATIC_TYPE_MEMBER
};

// type filled from the description and made ready, the first time (true);
// false with an error where CPython refuses it. Interpreter lock held.
bool ready_static_type(PyTypeObject& type, const StaticType& description);

}  // namespace velobind
