// The locks of a client (clientlock.h).
#include "binding/common/clientlock.h"

#include <pythread.h>

#include <chrono>

namespace velobind {

namespace {

struct LockObject {
  PyObject_HEAD
  PyThread_type_lock lock;
  unsigned long owner;  // the holder's thread ident, 0 when free
  unsigned long count;  // the holder's takes
  int rank;
  PyObject* name;
  PyObject* weakrefs;
};

// The locks a thread holds (each once, in the order of their first takes),
// as far as this many: deeper nesting is counted, not checked.
constexpr int kHeldKept = 32;

struct Held {
  const LockObject* lock;
  int rank;
  PyObject* name;  // borrowed: the lock lives while it is held
};

struct ThreadLocks {
  long takes = 0;          // takes held, of every lock of this type
  int depth = 0;           // locks held
  Held held[kHeldKept];
  PyObject* later = nullptr;  // [(function, args)]: work held until takes is 0
  bool running = false;    // that work runs now
};

thread_local ThreadLocks t_locks;

bool g_check_order = false;
PyObject* g_inversions = nullptr;  // [(thread, held, rank, taken, rank)]

PyTypeObject g_lock_type{};

LockObject* as_lock(PyObject* self) { return reinterpret_cast<LockObject*>(self); }

// A take that goes against the order, recorded (check_order on).
void check_order(const LockObject* taken) {
  ThreadLocks& t = t_locks;
  const int kept = t.depth < kHeldKept ? t.depth : kHeldKept;
  for (int i = 0; i < kept; ++i) {
    const Held& held = t.held[i];
    if (held.lock == taken || held.rank < taken->rank) continue;
    if (!g_inversions && !(g_inversions = PyList_New(0))) {
      PyErr_Clear();
      return;
    }
    PyObject* row = Py_BuildValue("(kOiOi)", PyThread_get_thread_ident(), held.name, held.rank, taken->name,
                                  taken->rank);
    if (!row || PyList_Append(g_inversions, row) < 0) PyErr_Clear();
    Py_XDECREF(row);
  }
}

inline void push_held(ThreadLocks& t, const LockObject* lock) {
  if (t.depth < kHeldKept) t.held[t.depth] = {lock, lock->rank, lock->name};
  ++t.depth;
}

inline void pop_held(ThreadLocks& t, const LockObject* lock) {
  if (t.depth > 0 && t.depth <= kHeldKept && t.held[t.depth - 1].lock == lock) {  // the last taken: the usual
    --t.depth;
    return;
  }
  const int kept = t.depth < kHeldKept ? t.depth : kHeldKept;
  for (int i = kept - 1; i >= 0; --i) {
    if (t.held[i].lock != lock) continue;
    for (int j = i; j + 1 < kept; ++j) t.held[j] = t.held[j + 1];
    break;
  }
  if (t.depth > 0) --t.depth;
}

// Takes the underlying lock: at once when free; else, with `blocking`, the
// interpreter lock let go while it waits at most `microseconds` (-1: no
// limit). `interruptible`: a signal handler runs when a signal ends the wait,
// and what it raises ends it (-1 with the error); otherwise the wait goes on.
// 1 taken, 0 not.
int take(PyThread_type_lock lock, bool blocking, PY_TIMEOUT_T microseconds, bool interruptible) {
  if (PyThread_acquire_lock_timed(lock, 0, 0) == PY_LOCK_ACQUIRED) return 1;
  if (!blocking || microseconds == 0) return 0;
  using Clock = std::chrono::steady_clock;
  const bool limited = microseconds > 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(limited ? microseconds : 0);
  for (;;) {
    PyLockStatus status;
    Py_BEGIN_ALLOW_THREADS
    status = PyThread_acquire_lock_timed(lock, microseconds, interruptible ? 1 : 0);
    Py_END_ALLOW_THREADS
    if (status == PY_LOCK_ACQUIRED) return 1;
    if (status == PY_LOCK_FAILURE) return 0;
    if (Py_MakePendingCalls() < 0) return -1;  // a signal handler's exception
    if (limited) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (left <= 0) return 0;
      microseconds = static_cast<PY_TIMEOUT_T>(left);
    }
  }
}

// The work held by later(), run as the thread lets go its last take (see the
// header). Null with the error that ends it.
PyObject* run_later(ThreadLocks& t) {
  if (t.running || t.takes != 0 || !t.later || PyList_GET_SIZE(t.later) == 0) Py_RETURN_NONE;
  t.running = true;
  while (t.takes == 0 && t.later && PyList_GET_SIZE(t.later) > 0) {
    PyObject* piece = Py_NewRef(PyList_GET_ITEM(t.later, 0));
    if (PyList_SetSlice(t.later, 0, 1, nullptr) < 0) {
      Py_DECREF(piece);
      t.running = false;
      return nullptr;
    }
    PyObject* function = PyTuple_GET_ITEM(piece, 0);
    PyObject* result = PyObject_Call(function, PyTuple_GET_ITEM(piece, 1), nullptr);
    if (!result) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        Py_DECREF(piece);
        t.running = false;
        return nullptr;
      }
      PyErr_WriteUnraisable(function);
    }
    Py_XDECREF(result);
    Py_DECREF(piece);
  }
  t.running = false;
  Py_RETURN_NONE;
}

PyObject* lock_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"rank", "name", nullptr};
  int rank = 0;
  PyObject* name = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "iU:client_lock", const_cast<char**>(keywords), &rank, &name))
    return nullptr;
  PyThread_type_lock lock = PyThread_allocate_lock();
  if (!lock) return PyErr_NoMemory();
  auto* self = as_lock(type->tp_alloc(type, 0));
  if (!self) {
    PyThread_free_lock(lock);
    return nullptr;
  }
  self->lock = lock;
  self->owner = 0;
  self->count = 0;
  self->rank = rank;
  self->name = Py_NewRef(name);
  self->weakrefs = nullptr;
  return reinterpret_cast<PyObject*>(self);
}

void lock_dealloc(PyObject* self) {
  LockObject* lock = as_lock(self);
  if (lock->weakrefs) PyObject_ClearWeakRefs(self);
  if (lock->lock) {
    if (lock->count) PyThread_release_lock(lock->lock);
    PyThread_free_lock(lock->lock);
  }
  Py_XDECREF(lock->name);
  Py_TYPE(self)->tp_free(self);
}

// One take more by this thread, of a lock it holds or has just taken.
inline void taken_by_me(ThreadLocks& t, LockObject* lock, unsigned long me, unsigned long takes) {
  if (lock->count == 0) {
    lock->owner = me;
    push_held(t, lock);
  }
  lock->count += takes;
  t.takes += static_cast<long>(takes);
}

PyObject* acquire_lock(LockObject* lock, bool blocking, PY_TIMEOUT_T microseconds) {
  const unsigned long me = PyThread_get_thread_ident();
  if (lock->count && lock->owner == me) {
    taken_by_me(t_locks, lock, me, 1);
    Py_RETURN_TRUE;
  }
  if (g_check_order) check_order(lock);
  const int done = take(lock->lock, blocking, microseconds, true);
  if (done < 0) return nullptr;
  if (!done) Py_RETURN_FALSE;
  taken_by_me(t_locks, lock, me, 1);
  Py_RETURN_TRUE;
}

PyObject* lock_acquire(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"blocking", "timeout", nullptr};
  int blocking = 1;
  double timeout = -1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|pd:acquire", const_cast<char**>(keywords), &blocking, &timeout))
    return nullptr;
  if (!blocking && timeout != -1) {
    PyErr_SetString(PyExc_ValueError, "can't specify a timeout for a non-blocking call");
    return nullptr;
  }
  if (timeout < 0 && timeout != -1) {
    PyErr_SetString(PyExc_ValueError, "timeout value must be a non-negative number");
    return nullptr;
  }
  PY_TIMEOUT_T microseconds = -1;
  if (timeout >= 0) {
    const double limit = static_cast<double>(PY_TIMEOUT_MAX);
    if (timeout * 1e6 >= limit) {
      PyErr_SetString(PyExc_OverflowError, "timeout value is too large");
      return nullptr;
    }
    microseconds = static_cast<PY_TIMEOUT_T>(timeout * 1e6);
  }
  return acquire_lock(as_lock(self), blocking != 0, microseconds);
}

PyObject* lock_enter(PyObject* self, PyObject*) { return acquire_lock(as_lock(self), true, -1); }

PyObject* release_lock(LockObject* lock) {
  if (lock->count == 0 || lock->owner != PyThread_get_thread_ident()) {
    PyErr_SetString(PyExc_RuntimeError, "cannot release un-acquired lock");
    return nullptr;
  }
  ThreadLocks& t = t_locks;
  --t.takes;
  if (--lock->count == 0) {
    lock->owner = 0;
    pop_held(t, lock);
    PyThread_release_lock(lock->lock);
  }
  if (t.later && t.takes == 0) return run_later(t);
  Py_RETURN_NONE;
}

PyObject* lock_release(PyObject* self, PyObject*) { return release_lock(as_lock(self)); }

PyObject* lock_exit(PyObject* self, PyObject* const*, Py_ssize_t) { return release_lock(as_lock(self)); }

PyObject* lock_locked(PyObject* self, PyObject*) { return PyBool_FromLong(as_lock(self)->count != 0); }

PyObject* lock_is_owned(PyObject* self, PyObject*) {
  const LockObject* lock = as_lock(self);
  return PyBool_FromLong(lock->count && lock->owner == PyThread_get_thread_ident());
}

PyObject* lock_release_save(PyObject* self, PyObject*) {
  LockObject* lock = as_lock(self);
  if (lock->count == 0 || lock->owner != PyThread_get_thread_ident()) {
    PyErr_SetString(PyExc_RuntimeError, "cannot release un-acquired lock");
    return nullptr;
  }
  PyObject* state = Py_BuildValue("(kk)", lock->count, lock->owner);
  if (!state) return nullptr;
  ThreadLocks& t = t_locks;
  t.takes -= static_cast<long>(lock->count);
  lock->count = 0;
  lock->owner = 0;
  pop_held(t, lock);
  PyThread_release_lock(lock->lock);
  return state;
}

PyObject* lock_acquire_restore(PyObject* self, PyObject* state) {
  LockObject* lock = as_lock(self);
  unsigned long count = 0, owner = 0;
  if (!PyArg_ParseTuple(state, "kk:_acquire_restore", &count, &owner)) return nullptr;
  if (count == 0) {
    PyErr_SetString(PyExc_ValueError, "_acquire_restore: no takes to restore");
    return nullptr;
  }
  if (g_check_order) check_order(lock);
  // Not interruptible: a condition's wait ends holding its lock.
  take(lock->lock, true, -1, false);
  taken_by_me(t_locks, lock, PyThread_get_thread_ident(), count);
  Py_RETURN_NONE;
}

PyObject* lock_repr(PyObject* self) {
  const LockObject* lock = as_lock(self);
  return PyUnicode_FromFormat("<client lock %U (rank %d), %s>", lock->name, lock->rank,
                              lock->count ? "held" : "free");
}

PyObject* lock_held(PyObject*, PyObject*) { return PyLong_FromLong(t_locks.takes); }

PyObject* lock_highest(PyObject*, PyObject*) {
  const ThreadLocks& t = t_locks;
  int highest = -1;
  const int kept = t.depth < kHeldKept ? t.depth : kHeldKept;
  for (int i = 0; i < kept; ++i)
    if (t.held[i].rank > highest) highest = t.held[i].rank;
  return PyLong_FromLong(highest);
}

PyObject* lock_later(PyObject*, PyObject* args) {
  if (PyTuple_GET_SIZE(args) < 1) {
    PyErr_SetString(PyExc_TypeError, "later() takes a function and its arguments");
    return nullptr;
  }
  PyObject* function = PyTuple_GET_ITEM(args, 0);
  PyObject* arguments = PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args));
  if (!arguments) return nullptr;
  ThreadLocks& t = t_locks;
  if (t.takes == 0) {
    PyObject* result = PyObject_Call(function, arguments, nullptr);
    Py_DECREF(arguments);
    return result;
  }
  PyObject* piece = PyTuple_Pack(2, function, arguments);
  Py_DECREF(arguments);
  if (!piece) return nullptr;
  if (!t.later && !(t.later = PyList_New(0))) {
    Py_DECREF(piece);
    return nullptr;
  }
  const int appended = PyList_Append(t.later, piece);
  Py_DECREF(piece);
  if (appended < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* lock_check_order(PyObject*, PyObject* on) {
  const int flag = PyObject_IsTrue(on);
  if (flag < 0) return nullptr;
  const bool before = g_check_order;
  g_check_order = flag != 0;
  return PyBool_FromLong(before);
}

PyObject* lock_inversions(PyObject*, PyObject*) {
  PyObject* found = g_inversions ? g_inversions : PyList_New(0);
  g_inversions = nullptr;
  return found;
}

PyMethodDef g_lock_methods[] = {
    {"acquire", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lock_acquire)),
     METH_VARARGS | METH_KEYWORDS,
     "acquire(blocking=True, timeout=-1): takes the lock (again, when this thread holds it)."},
    {"release", lock_release, METH_NOARGS, "release(): lets one take go; the thread's held work runs after its last."},
    {"__enter__", lock_enter, METH_NOARGS, "Takes the lock."},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lock_exit)), METH_FASTCALL,
     "Lets one take go."},
    {"locked", lock_locked, METH_NOARGS, "Whether a thread holds the lock."},
    {"_is_owned", lock_is_owned, METH_NOARGS, "Whether this thread holds the lock."},
    {"_release_save", lock_release_save, METH_NOARGS, "Lets every take of this thread go (a condition's wait)."},
    {"_acquire_restore", lock_acquire_restore, METH_O, "Takes the lock back as _release_save left it."},
    {"held", lock_held, METH_NOARGS | METH_STATIC, "held(): the takes of these locks this thread holds."},
    {"highest", lock_highest, METH_NOARGS | METH_STATIC,
     "highest(): the highest rank among the locks this thread holds, -1 when it holds none."},
    {"later", lock_later, METH_VARARGS | METH_STATIC,
     "later(function, *args): called now when this thread holds no lock of this type, else as it lets its last go."},
    {"check_order", lock_check_order, METH_O | METH_STATIC,
     "check_order(on): records each take against the order of the ranks; returns the setting it replaces."},
    {"inversions", lock_inversions, METH_NOARGS | METH_STATIC,
     "inversions(): the takes against the order recorded so far, taken away."},
    {nullptr, nullptr, 0, nullptr}};

bool ready_lock_type() {
  if (g_lock_type.tp_flags & Py_TPFLAGS_READY) return true;
  g_lock_type.tp_name = "zephgate.ClientLock";
  g_lock_type.tp_basicsize = sizeof(LockObject);
  g_lock_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  g_lock_type.tp_doc = "A lock of the client: reentrant, counted per thread, taken in the order of its rank "
                       "(the module's client_lock).";
  g_lock_type.tp_new = lock_new;
  g_lock_type.tp_dealloc = lock_dealloc;
  g_lock_type.tp_repr = lock_repr;
  g_lock_type.tp_methods = g_lock_methods;
  g_lock_type.tp_weaklistoffset = offsetof(LockObject, weakrefs);
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&g_lock_type), 1);  // never freed
  return PyType_Ready(&g_lock_type) == 0;
}

}  // namespace

PyTypeObject* client_lock_type() { return ready_lock_type() ? &g_lock_type : nullptr; }

}  // namespace velobind
