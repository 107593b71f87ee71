#include "binding/common/director.h"

#include "binding/common/interpreterexit.h"
#include "binding/common/pycompat.h"
#include "binding/common/sessionthreads.h"

#include <unordered_map>

namespace velobind {

namespace {

// Set by CallbackFromPython for the callback it is about to call.
thread_local bool t_from_python = false;
// Set by a director whose Python method, called from Python, failed.
thread_local bool t_failed = false;
// Callbacks from an API running on this thread.
thread_local int t_api_callbacks = 0;

// The interned name of a callback method (the names are the directors' string
// literals): an interned name lets the interpreter's method cache find the method
// without walking the class hierarchy at every callback. Interpreter lock held.
PyObject* method_name(const char* method) {
  static auto* names = new std::unordered_map<const char*, PyObject*>;
  const auto found = names->find(method);
  if (found != names->end()) return found->second;
  PyObject* name = PyUnicode_InternFromString(method);
  if (name) names->emplace(method, name);
  return name;
}

}  // namespace

CallbackFromPython::CallbackFromPython() : saved_(t_from_python) {
  t_from_python = true;
  t_failed = false;
}
CallbackFromPython::~CallbackFromPython() {
  t_from_python = saved_;
  t_failed = false;
}
bool CallbackFromPython::failed() const { return t_failed; }

bool in_api_callback() { return t_api_callbacks > 0; }

namespace {

// The director that watches through each weak reference (lock held).
std::unordered_map<PyObject*, Director*>& watchers() {
  static auto* watching = new std::unordered_map<PyObject*, Director*>;
  return *watching;
}

}  // namespace

Director::~Director() {
  if (!disown_flag_ && !weak_self_ && records_.empty()) return;
  PyGILState_STATE state = ensure_lock();
  unless_ended([this] {
    records_.clear();
    if (weak_self_) {
      watchers().erase(weak_self_);
      Py_DECREF(weak_self_);
    }
    if (disown_flag_) Py_DECREF(py_self_);  // may run the object's __del__
  });
  PyGILState_Release(state);
}

PyObject* Director::weak_self_cleared(PyObject*, PyObject* ref) {
  const auto found = watchers().find(ref);
  if (found != watchers().end()) found->second->self_cleared();
  Py_RETURN_NONE;
}

PyObject* Director::cleared_callback() {
  static PyMethodDef cleared = {"_callback_object_cleared", weak_self_cleared, METH_O, nullptr};
  static PyObject* const callback = PyCFunction_New(&cleared, nullptr);
  return callback;
}

bool Director::watch_self(const char* spi_class) {
  PyObject* callback = cleared_callback();
  weak_self_ = callback ? PyWeakref_NewRef(py_self_, callback) : nullptr;
  if (!weak_self_) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError,
                   "%s: a callback object must take weak references, and a '%.100s' takes none (its class has "
                   "__slots__ without '__weakref__'): the module could not tell when it is gone",
                   spi_class, Py_TYPE(py_self_)->tp_name);
    }
    return false;
  }
  watchers().emplace(weak_self_, this);
  return true;
}

void Director::self_cleared() {
  // Freed: the object's last reference went (its finalizer has run and did not
  // keep it). Otherwise the collector cleared the reference of an object in a
  // cycle it found unreachable, before the cycle's finalizers run: the object
  // is still whole and may yet be resurrected, so it is watched again by a new
  // weak reference, which its end clears in turn. (The collector holds the
  // cleared reference until its callback has returned.)
  if (Py_REFCNT(py_self_) == 0) return;
  PyObject* callback = cleared_callback();
  PyObject* fresh = callback ? PyWeakref_NewRef(py_self_, callback) : nullptr;
  if (!fresh) {
    PyErr_Clear();  // not watched: taken to be gone
    return;
  }
  // The entry is moved to the new reference, which takes no memory.
  auto entry = watchers().extract(weak_self_);
  entry.key() = fresh;
  watchers().insert(std::move(entry));
  Py_DECREF(weak_self_);
  weak_self_ = fresh;
}

bool Director::self_alive() const { return weak_self_ && weak_referent_alive(weak_self_); }

bool check_self_alive(const Director* director, const char* function, int argument, const char* display) {
  if (!director || director->self_alive()) return true;
  PyErr_Format(PyExc_ReferenceError,
               "in method '%s', argument %d of type '%s': the callback object's Python object is gone "
               "(only its pointer object was kept)",
               function, argument, display);
  return false;
}

bool Director::load_records() {
  if (!records_.load(py_self_)) return false;
  PyObject* pushes = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(py_self_)), "_native_pushes");
  if (!pushes) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
  }
  const int named = PyObject_IsTrue(pushes);
  Py_DECREF(pushes);
  if (named < 0) return false;
  routes_pushes_ = named > 0 && !records_.empty();
  return true;
}

PyObject* Director::router() const {
  // Read at every push, not kept: the object's slot is the one reference the
  // collector sees (the router reaches the session, which reaches the object).
  // The slot may hold the router weakly: the session holds it, and the API's
  // hold on the object (which the collector does not see) then keeps nothing
  // of the session's alive.
  // (Read in its slot while the class keeps the version it had when the
  // slot was found, else by name.)
  static PyObject* const name = PyUnicode_InternFromString("_router");
  const Py_ssize_t slot = name ? cached_slot_offset(router_slot_, Py_TYPE(py_self_), name) : 0;
  PyObject* found;
  if (slot) {
    found = Py_XNewRef(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(py_self_) + slot));
  } else {
    found = name ? PyObject_GetAttr(py_self_, name) : nullptr;
  }
  if (found && PyWeakref_CheckRef(found)) {
    PyObject* referent = weak_referent(found);
    Py_DECREF(found);
    found = referent;
  }
  if (found && is_push_router(found)) return found;
  Py_XDECREF(found);
  PyErr_Clear();
  return nullptr;
}

void Director::mark_client_thread() {
  if (client_ < 0) {
    const int found = PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(py_self_)), "_session_threads");
    client_ = found > 0 ? 1 : 0;
  }
  if (!client_) return;
  // (By the state's id, as sessionthreads knows it.)
  const std::uint64_t id = PyThreadState_GetID(PyThreadState_Get());
  if (id == marked_id_) return;
  if (mark_session_thread()) marked_id_ = id;
}

bool Director::get_inner(const char* method) const {
  const auto it = inner_map_.find(method);
  return it != inner_map_.end() && it->second;
}

void Director::set_inner(const char* method, bool value) { inner_map_[method] = value; }

void Director::disown() {
  if (disown_flag_) return;
  disown_flag_ = true;
  PyGILState_STATE state = ensure_lock();
  Py_INCREF(py_self_);
  PyGILState_Release(state);
}

CallbackCall::CallbackCall() : from_python_(t_from_python) {
  t_from_python = false;  // callbacks the Python method causes are not its caller's
  // Once the module's exit has begun, an API thread calls into Python no more.
  if (!from_python_ && (exit_begun() || interpreter_finishing())) return;
  // On the API's thread the lock keeps that thread's Python state between callbacks.
  lock_.emplace(!from_python_);
  if (!from_python_) ++t_api_callbacks;
}

void CallbackCall::invoke(PyObject* self, const char* spi_class, const char* method, PyObject** argv,
                          std::size_t count) {
  // The Python method may run until the interpreter finishes (the exit handler
  // waits for it, but only so long): ended there, the thread stops inside it.
  unless_ended([&] { call(self, spi_class, method, argv, count); });
}

void CallbackCall::call(PyObject* self, const char* spi_class, const char* method, PyObject** argv,
                        std::size_t count) {
  bool converted = true;
  for (std::size_t i = 1; i <= count; ++i) converted = converted && argv[i];
  if (!self) {
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_RuntimeError, "'self' uninitialized, maybe you forgot to call %s.__init__.",
                   spi_class);
    failed_ = true;
  } else if (!converted) {
    failed_ = true;
    target_ = Py_NewRef(self);
  } else {
    PyObject* name = method_name(method);
    PyObject* bound = name ? PyObject_GetAttr(self, name) : nullptr;
    target_ = Py_NewRef(bound ? bound : self);
    PyObject* result = bound ? PyObject_Vectorcall(bound, argv + 1, count, nullptr) : nullptr;
    Py_XDECREF(bound);
    // The method's return value is dropped.
    if (result)
      Py_DECREF(result);
    else
      failed_ = PyErr_Occurred() != nullptr;
  }
  for (std::size_t i = count; i >= 1; --i) Py_XDECREF(argv[i]);
}

bool CallbackCall::routed(const Director& director, const char* method, PyObject** argv, std::size_t count) {
  if (from_python_) return false;
  bool done = false;
  unless_ended([&] {
    PyObject* router = director.router();
    if (!router) return;
    const bool ok = route_push(router, method, argv, count, done);
    Py_DECREF(router);
    if (!done) return;
    if (!ok) {
      failed_ = true;
      target_ = Py_NewRef(argv[0]);
    }
    for (std::size_t i = count; i >= 1; --i) Py_XDECREF(argv[i]);
  });
  return done;
}

CallbackCall::~CallbackCall() {
  if (active()) {
    unless_ended([this] {
      // Nothing on the API's thread could handle it: report it and go on.
      if (failed_ && !from_python_) PyErr_WriteUnraisable(target_);
      Py_XDECREF(target_);
    });
    if (!from_python_) --t_api_callbacks;
    lock_.reset();
  }
  t_from_python = from_python_;
  // Called from Python: the error stays set for the callback class function.
  if (from_python_) t_failed = failed_;
}

}  // namespace velobind
