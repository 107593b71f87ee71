// The settling of the client's asyncio waiters (asyncwake.h).
#include "binding/common/asyncwake.h"

#include "binding/common/statictype.h"

namespace velobind {

namespace {

PyTypeObject g_wake_type{};

// The interned names looked up (made once; null with an error where none can be).
struct Names {
  PyObject* done = PyUnicode_InternFromString("done");
  PyObject* set_result = PyUnicode_InternFromString("set_result");
  PyObject* callbacks = PyUnicode_InternFromString("_callbacks");
  PyObject* get_loop = PyUnicode_InternFromString("get_loop");
  PyObject* call_soon = PyUnicode_InternFromString("call_soon");
  PyObject* fut_waiter = PyUnicode_InternFromString("_fut_waiter");
  PyObject* self = PyUnicode_InternFromString("__self__");
  PyObject* run = PyUnicode_InternFromString("run");
  PyObject* kick = PyUnicode_InternFromString("kick");
  // asyncio's InvalidStateError: a set_result on a future done already.
  PyObject* invalid_state = attribute_of("asyncio.exceptions", "InvalidStateError");
  bool ready() const { return done && set_result && callbacks && get_loop && call_soon && fut_waiter && self && run &&
                              kick && invalid_state; }

  static PyObject* attribute_of(const char* module_name, const char* attribute) {
    PyObject* module = PyImport_ImportModule(module_name);
    PyObject* found = module ? PyObject_GetAttrString(module, attribute) : nullptr;
    Py_XDECREF(module);
    return found;
  }
};

const Names* names() {
  static const Names* const made = new Names;
  return made->ready() ? made : nullptr;
}

// object.done(): 1, 0, or -1 with an error.
int is_done(const Names& name, PyObject* object) {
  PyObject* done = PyObject_CallMethodNoArgs(object, name.done);
  if (!done) return -1;
  const int result = PyObject_IsTrue(done);
  Py_DECREF(done);
  return result;
}

PyObject* wake_settle(PyObject*, PyObject* future) {
  const Names* name = names();
  if (!name) return nullptr;
  // The wake-ups its settling is to schedule, kept first (asyncio's
  // future gives a new list of them, or None: none, or done already).
  PyObject* wakeups = PyObject_GetAttr(future, name->callbacks);
  if (!wakeups) return nullptr;
  PyObject* result = PyObject_CallMethodOneArg(future, name->set_result, Py_None);
  if (!result) {
    // Done already (settled by the other of its waker and its time-out,
    // or cancelled): nothing to do.
    if (PyErr_ExceptionMatches(name->invalid_state)) {
      PyErr_Clear();
      result = Py_NewRef(Py_None);
    }
  }
  if (!result && wakeups != Py_None) {
    // Cut in the scheduling of its wake-ups (asyncio's Python): the future
    // is done, and a wake-up may be lost. kick() a pass later, then the
    // exception goes on (a handler's own, the program's to see).
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* kick = PyObject_GetAttr(reinterpret_cast<PyObject*>(&g_wake_type), name->kick);
    PyObject* loop = kick ? PyObject_CallMethodNoArgs(future, name->get_loop) : nullptr;
    PyObject* handle = loop ? PyObject_CallMethodObjArgs(loop, name->call_soon, kick, future, wakeups, nullptr)
                            : nullptr;
    Py_XDECREF(kick);
    Py_XDECREF(loop);
    Py_XDECREF(handle);
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
  }
  Py_DECREF(wakeups);
  return result;
}

// The task a wake-up wakes, where it still sleeps on this future, else
// false (no error).
bool asleep_on(const Names& name, PyObject* callback, PyObject* future) {
  PyObject* task = PyObject_GetAttr(callback, name.self);
  PyObject* waiting = task ? PyObject_GetAttr(task, name.fut_waiter) : nullptr;
  const int done = waiting == future ? is_done(name, task) : 1;
  Py_XDECREF(waiting);
  Py_XDECREF(task);
  PyErr_Clear();
  return done == 0;
}

PyObject* wake_kick(PyObject*, PyObject* args) {
  const Names* name = names();
  PyObject *future, *wakeups;
  if (!name || !PyArg_ParseTuple(args, "OO:kick", &future, &wakeups)) return nullptr;
  PyObject* items = PySequence_Fast(wakeups, "kick() takes the wake-ups of a future");
  if (!items) return nullptr;
  bool failed = false;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items) && !failed; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items, i);
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) continue;
    PyObject* callback = PyTuple_GET_ITEM(item, 0);
    PyObject* context = PyTuple_GET_ITEM(item, 1);
    if (!asleep_on(*name, callback, future)) continue;
    PyObject* result = context == Py_None ? PyObject_CallOneArg(callback, future)
                                          : PyObject_CallMethodObjArgs(context, name->run, callback, future, nullptr);
    failed = result == nullptr;
    Py_XDECREF(result);
  }
  Py_DECREF(items);
  return failed ? nullptr : Py_NewRef(Py_None);
}

PyMethodDef g_wake_methods[] = {
    {"settle", wake_settle, METH_O | METH_STATIC,
     "settle(future): on its loop, set_result(None) unless done; a cut in the scheduling of its wake-ups hands "
     "kick(future, wake-ups) to the loop."},
    {"kick", wake_kick, METH_VARARGS | METH_STATIC,
     "kick(future, wakeups): the tasks still asleep on the done future woken by their wake-ups."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

PyTypeObject* async_wake_type() {
  return ready_static_type(g_wake_type, {.name = "zephgate.AsyncWake",
                                         .doc = "The settling of the client's asyncio waiters (static methods).",
                                         .methods = g_wake_methods})
             ? &g_wake_type
             : nullptr;
}

}  // namespace velobind
