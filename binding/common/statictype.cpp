// The modules' static types made ready (statictype.h).
#include "binding/common/statictype.h"

namespace velobind {

bool ready_static_type(PyTypeObject& type, const StaticType& description) {
  if (type.tp_flags & Py_TPFLAGS_READY) return true;
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);  // never freed
#define VELO_STATIC_TYPE_SET(slot, member, type_of_member, initial) type.slot = description.member;
  VELO_STATIC_TYPE_SLOTS(VELO_STATIC_TYPE_SET)
#undef VELO_STATIC_TYPE_SET
  return PyType_Ready(&type) == 0;
}

}  // namespace velobind
