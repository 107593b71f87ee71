#include "binding/common/apiclass.h"

namespace velobind {

bool call_at_exit(PyMethodDef* definition, bool* registered) {
  if (*registered) return true;
  PyObject* atexit = PyImport_ImportModule("atexit");
  PyObject* function = atexit ? PyCFunction_New(definition, nullptr) : nullptr;
  PyObject* result = function ? PyObject_CallMethod(atexit, "register", "O", function) : nullptr;
  Py_XDECREF(result);
  Py_XDECREF(function);
  Py_XDECREF(atexit);
  *registered = result != nullptr;
  return *registered;
}

}  // namespace velobind
