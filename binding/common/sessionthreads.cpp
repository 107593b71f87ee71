#include "binding/common/sessionthreads.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace velobind {

namespace {

// The key of the mark in a thread's Python state's dictionary (interned once).
PyObject* mark_key() {
  static PyObject* const key = PyUnicode_InternFromString("zephgate.session_thread");
  return key;
}

// The id of the thread state this module marked last on this thread (0:
// none): a callback marks once, not at every call. (By the state's id, which
// no later state takes, not by its address.)
thread_local std::uint64_t t_marked = 0;

}  // namespace

bool mark_session_thread(PyObject* name) {
  const std::uint64_t id = PyThreadState_GetID(PyThreadState_Get());
  if (t_marked == id) return true;
  // Known to threading first: its bookkeeping of a thread it did not start
  // (made at the thread's first current_thread(), a log record's say) takes
  // threading's lock, a step of its own made before the thread is a
  // session's, not inside the session's work.
  static PyObject* const threading_name = PyUnicode_InternFromString("threading");
  if (PyObject* threading = threading_name ? PyImport_GetModule(threading_name) : nullptr) {
    PyObject* thread = PyObject_CallMethod(threading, "current_thread", nullptr);
    if (thread && name && PyObject_SetAttrString(thread, "name", name) < 0) PyErr_Clear();
    Py_XDECREF(thread);
    Py_DECREF(threading);
  }
  PyErr_Clear();
  PyObject* dict = PyThreadState_GetDict();
  PyObject* key = mark_key();
  if (dict && key && PyDict_SetItem(dict, key, Py_True) == 0) {
    t_marked = id;
    return true;
  }
  PyErr_Clear();
  return false;
}

void unmark_session_thread() {
  t_marked = 0;
  PyObject* dict = PyThreadState_GetDict();
  PyObject* key = mark_key();
  if (!dict || !key || PyDict_DelItem(dict, key) != 0) PyErr_Clear();
}

bool session_thread_marked() {
  if (t_marked != 0 && t_marked == PyThreadState_GetID(PyThreadState_Get())) return true;
  PyObject* dict = PyThreadState_GetDict();
  PyObject* key = mark_key();
  if (!dict || !key) {
    PyErr_Clear();
    return false;
  }
  PyObject* mark = PyDict_GetItemWithError(dict, key);
  if (!mark) PyErr_Clear();
  return mark == Py_True;
}

namespace {

// A method replaced by the check: the type it was found in and the
// original descriptor, called for the lock once the check has passed.
struct Replaced {
  PyTypeObject* type;
  const char* name;
  PyObject* original;
};

std::vector<Replaced>* g_replaced = nullptr;
PyObject* g_report = nullptr;
bool (*g_inside)() = nullptr;
// Set while the report runs on this thread: what it takes is not reported.
thread_local bool t_reporting = false;

PyObject* original_of(PyObject* self, const char* name) {
  for (PyTypeObject* type = Py_TYPE(self); type; type = type->tp_base)
    for (const Replaced& replaced : *g_replaced)
      if (replaced.type == type && std::strcmp(replaced.name, name) == 0) return replaced.original;
  PyErr_Format(PyExc_SystemError, "%s: no original method", name);
  return nullptr;
}

// Whether acquire(blocking=True, timeout=-1) would wait: not with a false
// blocking, nor with a time-out of 0.
bool waits(PyObject* args, PyObject* kwargs) {
  const Py_ssize_t given = args ? PyTuple_GET_SIZE(args) : 0;
  PyObject* blocking = given > 0 ? PyTuple_GET_ITEM(args, 0) : kwargs ? PyDict_GetItemString(kwargs, "blocking") : nullptr;
  PyObject* timeout = given > 1 ? PyTuple_GET_ITEM(args, 1) : kwargs ? PyDict_GetItemString(kwargs, "timeout") : nullptr;
  if (blocking && PyObject_Not(blocking) == 1) return false;
  if (timeout) {
    const double seconds = PyFloat_AsDouble(timeout);
    if (PyErr_Occurred())
      PyErr_Clear();
    else if (seconds == 0)
      return false;
  }
  PyErr_Clear();
  return true;
}

// False (with the report's error) where the take would wait on a session's own thread.
bool allowed(PyObject* self, const char* method) {
  if (t_reporting || !g_inside()) return true;
  t_reporting = true;
  PyObject* result = PyObject_CallFunction(g_report, "Os", self, method);
  t_reporting = false;
  if (!result) return false;
  const bool let_through = result == Py_True;
  Py_DECREF(result);
  if (!let_through) PyErr_Format(PyExc_RuntimeError, "%s of %R on a session's own thread", method, self);
  return let_through;
}

PyObject* call_original(PyObject* self, const char* name, PyObject* args, PyObject* kwargs) {
  PyObject* original = original_of(self, name);
  if (!original) return nullptr;
  const Py_ssize_t given = args ? PyTuple_GET_SIZE(args) : 0;
  PyObject* all = PyTuple_New(given + 1);
  if (!all) return nullptr;
  PyTuple_SET_ITEM(all, 0, Py_NewRef(self));
  for (Py_ssize_t i = 0; i < given; ++i) PyTuple_SET_ITEM(all, i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
  PyObject* result = PyObject_Call(original, all, kwargs);
  Py_DECREF(all);
  return result;
}

PyObject* checked_acquire(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (waits(args, kwargs) && !allowed(self, "acquire")) return nullptr;
  return call_original(self, "acquire", args, kwargs);
}

PyObject* checked_acquire_lock(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (waits(args, kwargs) && !allowed(self, "acquire_lock")) return nullptr;
  return call_original(self, "acquire_lock", args, kwargs);
}

PyObject* checked_enter(PyObject* self, PyObject*) {
  if (!allowed(self, "__enter__")) return nullptr;
  return call_original(self, "__enter__", nullptr, nullptr);
}

PyObject* checked_acquire_restore(PyObject* self, PyObject* state) {
  if (!allowed(self, "_acquire_restore")) return nullptr;
  PyObject* args = PyTuple_Pack(1, state);
  if (!args) return nullptr;
  PyObject* result = call_original(self, "_acquire_restore", args, nullptr);
  Py_DECREF(args);
  return result;
}

PyMethodDef g_checked[] = {
    {"acquire", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(checked_acquire)),
     METH_VARARGS | METH_KEYWORDS, "acquire(blocking=True, timeout=-1), checked on a session's own thread."},
    {"acquire_lock", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(checked_acquire_lock)),
     METH_VARARGS | METH_KEYWORDS, "acquire_lock(blocking=True, timeout=-1), checked on a session's own thread."},
    {"__enter__", checked_enter, METH_NOARGS, "__enter__(), checked on a session's own thread."},
    {"_acquire_restore", checked_acquire_restore, METH_O, "_acquire_restore(state), checked on a session's own thread."},
};

bool replace_methods(PyTypeObject* type) {
  PyObject* dict = type->tp_dict;
  if (!dict) {
    PyErr_Format(PyExc_TypeError, "%s has no methods to check", type->tp_name);
    return false;
  }
  for (PyMethodDef& method : g_checked) {
    PyObject* original = PyDict_GetItemString(dict, method.ml_name);
    if (!original) continue;
    PyObject* checked = PyDescr_NewMethod(type, &method);
    if (!checked) return false;
    g_replaced->push_back({type, method.ml_name, Py_NewRef(original)});
    const int set = PyDict_SetItemString(dict, method.ml_name, checked);
    Py_DECREF(checked);
    if (set != 0) return false;
  }
  PyType_Modified(type);
  return true;
}

}  // namespace

bool check_session_locks(PyObject* types, PyObject* report, bool (*inside)()) {
  if (!PyCallable_Check(report)) {
    PyErr_SetString(PyExc_TypeError, "the report must be callable");
    return false;
  }
  Py_XSETREF(g_report, Py_NewRef(report));
  g_inside = inside;
  if (!g_replaced) g_replaced = new std::vector<Replaced>;
  PyObject* iterator = PyObject_GetIter(types);
  if (!iterator) return false;
  while (PyObject* item = PyIter_Next(iterator)) {
    bool ok = PyType_Check(item);
    if (!ok) PyErr_Format(PyExc_TypeError, "%R is not a type", item);
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(item);
    bool done = false;
    for (const Replaced& replaced : *g_replaced) done = done || replaced.type == type;
    ok = ok && (done || replace_methods(type));
    Py_DECREF(item);
    if (!ok) {
      Py_DECREF(iterator);
      return false;
    }
  }
  Py_DECREF(iterator);
  return !PyErr_Occurred();
}

}  // namespace velobind
