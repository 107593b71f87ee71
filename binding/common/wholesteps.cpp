// Steps run whole whatever a signal handler raises in one of them (wholesteps.h).
#include "binding/common/wholesteps.h"

#include "binding/common/statictype.h"

namespace velobind {

namespace {

PyTypeObject g_steps_type{};

// The first exception kept (its three parts); a later one reported.
struct Kept {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;

  void take(PyObject* what) {
    if (!type) {
      PyErr_Fetch(&type, &value, &traceback);
    } else {
      PyErr_WriteUnraisable(what);
    }
  }
};

// what(), run again once where it raised; its result (a new reference), or
// null with the exception kept.
PyObject* call_whole(PyObject* what, Kept& kept) {
  PyObject* result = PyObject_CallNoArgs(what);
  if (result) return result;
  kept.take(what);
  result = PyObject_CallNoArgs(what);
  if (!result) kept.take(what);
  return result;
}

PyObject* steps_run(PyObject*, PyObject* plan) {
  Kept kept;
  PyObject* steps = call_whole(plan, kept);
  PyObject* items = steps ? PySequence_List(steps) : nullptr;
  Py_XDECREF(steps);
  if (steps && !items) kept.take(plan);
  const Py_ssize_t count = items ? PyList_GET_SIZE(items) : 0;
  for (Py_ssize_t i = 0; i < count; ++i) Py_XDECREF(call_whole(PyList_GET_ITEM(items, i), kept));
  Py_XDECREF(items);
  if (kept.type) {
    PyErr_Restore(kept.type, kept.value, kept.traceback);
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef g_steps_methods[] = {
    {"run", steps_run, METH_O | METH_STATIC,
     "run(plan): steps = plan(), then each step(); one that raised is run again once, and the next all the same; "
     "the first exception is raised at the end."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

PyTypeObject* whole_steps_type() {
  return ready_static_type(g_steps_type, {.name = "zephgate.WholeSteps",
                                          .doc = "Steps run whole whatever a signal handler raises in one of them "
                                                 "(static run()).",
                                          .methods = g_steps_methods})
             ? &g_steps_type
             : nullptr;
}

}  // namespace velobind
