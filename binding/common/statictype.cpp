// The modules' static types made ready (statictype.h).
#include "binding/common/statictype.h"

namespace velobind {

bool ready_static_type(PyTypeObject& type, const StaticType& description) {
  if (type.tp_flags & Py_TPFLAGS_READY) return true;
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);  // never freed
  type.tp_name = description.name;
  type.tp_doc = description.doc;
  type.tp_basicsize = description.basicsize;
  type.tp_flags = description.flags;
  type.tp_new = description.make;
  type.tp_dealloc = description.dealloc;
  type.tp_repr = description.repr;
  type.tp_call = description.call;
  type.tp_traverse = description.traverse;
  type.tp_clear = description.clear;
  type.tp_methods = description.methods;
  type.tp_getset = description.getset;
  type.tp_weaklistoffset = description.weaklistoffset;
  return PyType_Ready(&type) == 0;
}

}  // namespace velobind
