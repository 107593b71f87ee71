/*
 * Ties a module's clean-up to interpreter exit and to forks through Python's own atexit and os
 * modules, and words the factory's refusal during exit.
 */
#include "binding/common/exithandler.h"

namespace velobind {

bool call_at_exit(PyMethodDef* definition, PyMethodDef* forked, bool* registered) {
  if (*registered) return true;
  // Each step runs only if the one before gave an object, so the first error stays set and the
  // releases skip nulls.
  PyObject* atexit = PyImport_ImportModule("atexit");
  // The function object keeps this pointer, so the definition must outlive it.
  PyObject* function = atexit ? PyCFunction_New(definition, nullptr) : nullptr;
  PyObject* result = function ? PyObject_CallMethod(atexit, "register", "O", function) : nullptr;
  Py_XDECREF(result);
  Py_XDECREF(function);
  Py_XDECREF(atexit);
  if (!result) return false;
  PyObject* os = PyImport_ImportModule("os");
  PyObject* hook = os ? PyCFunction_New(forked, nullptr) : nullptr;
  PyObject* keywords = hook ? Py_BuildValue("{s:O}", "after_in_child", hook) : nullptr;
  PyObject* register_at_fork = keywords ? PyObject_GetAttrString(os, "register_at_fork") : nullptr;
  // register_at_fork accepts keywords only, hence an empty positional tuple.
  PyObject* empty = register_at_fork ? PyTuple_New(0) : nullptr;
  result = empty ? PyObject_Call(register_at_fork, empty, keywords) : nullptr;
  Py_XDECREF(result);
  Py_XDECREF(empty);
  Py_XDECREF(register_at_fork);
  Py_XDECREF(keywords);
  Py_XDECREF(hook);
  Py_XDECREF(os);
  *registered = result != nullptr;
  return *registered;
}

PyObject* refuse_after_exit(const char* api_class) {
  PyErr_Format(PyExc_RuntimeError, "%s: the interpreter is finishing: no new API object is made", api_class);
  return nullptr;
}

}  // namespace velobind
