// The lock of a client (clientlock.h).
#include "binding/common/clientlock.h"
#include "binding/common/statictype.h"

#include <pythread.h>

#include <chrono>

namespace velobind {

namespace {

// Wraps one platform thread lock in a Python object that its holder can take again. Taking it goes
// through acquire_lock, which counts a further take when the calling thread is already the holder
// and otherwise waits in take() and then records the thread. Letting go counts down, and the
// platform lock is freed only with the last take. The owner and count are read and written with
// the interpreter lock held, and only the wait itself gives that up. _release_save and
// _acquire_restore drop and bring back all takes at once, as a condition's wait needs.
struct LockObject {
  PyObject_HEAD
  PyThread_type_lock lock;
  unsigned long owner;  // the holder's thread ident, 0 when free
  unsigned long count;  // the holder's takes
  // Kept for the repr alone: taking the lock compares no ranks.
  int rank;
  PyObject* name;
  PyObject* weakrefs;
};

PyTypeObject g_lock_type{};

LockObject* as_lock(PyObject* self) { return reinterpret_cast<LockObject*>(self); }

// Takes the underlying lock: at once when free; else, with `blocking`, the
// interpreter lock let go while it waits at most `microseconds` (-1: no
// limit). `interruptible`: a signal handler runs when a signal ends the wait,
// and what it raises ends it (-1 with the error); otherwise the wait goes on.
// 1 taken, 0 not.
int take(PyThread_type_lock lock, bool blocking, PY_TIMEOUT_T microseconds, bool interruptible) {
  // The first try keeps the interpreter lock, so a free lock is taken without letting another
  // Python thread run.
  if (PyThread_acquire_lock_timed(lock, 0, 0) == PY_LOCK_ACQUIRED) return 1;
  if (!blocking || microseconds == 0) return 0;
  using Clock = std::chrono::steady_clock;
  const bool limited = microseconds > 0;
  // The deadline is fixed once, on a clock that never jumps, so waits cut short by signals do not
  // add up to more than the timeout. Without a limit it is never read.
  const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(limited ? microseconds : 0);
  for (;;) {
    PyLockStatus status;
    Py_BEGIN_ALLOW_THREADS
    status = PyThread_acquire_lock_timed(lock, microseconds, interruptible ? 1 : 0);
    Py_END_ALLOW_THREADS
    if (status == PY_LOCK_ACQUIRED) return 1;
    if (status == PY_LOCK_FAILURE) return 0;
    // Reached only when a signal ended the wait, so the lock is not held here and an exception
    // leaves nothing to give back.
    if (Py_MakePendingCalls() < 0) return -1;  // a signal handler's exception
    if (limited) {
      // What is left of the time, not the whole timeout, goes into the next wait: with 500000
      // asked and a signal after 200000, about 300000 remain.
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (left <= 0) return 0;
      microseconds = static_cast<PY_TIMEOUT_T>(left);
    }
  }
}

PyObject* lock_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"rank", "name", nullptr};
  int rank = 0;
  PyObject* name = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "iU:client_lock", const_cast<char**>(keywords), &rank, &name))
    return nullptr;
  // Allocated before the object, so that no object exists without its lock; if the object then
  // fails, the lock is freed by hand.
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
  // The parsed name is a borrowed reference, so the object takes its own.
  self->name = Py_NewRef(name);
  self->weakrefs = nullptr;
  return reinterpret_cast<PyObject*>(self);
}

void lock_dealloc(PyObject* self) {
  LockObject* lock = as_lock(self);
  // Weak references are cleared first, while the fields are still intact, because their callbacks
  // may run Python code.
  if (lock->weakrefs) PyObject_ClearWeakRefs(self);
  if (lock->lock) {
    // An object can go while still held; its platform lock is let go before it is freed.
    if (lock->count) PyThread_release_lock(lock->lock);
    PyThread_free_lock(lock->lock);
  }
  Py_XDECREF(lock->name);
  Py_TYPE(self)->tp_free(self);
}

// One take more by this thread, of a lock it holds or has just taken.
inline void taken_by_me(LockObject* lock, unsigned long me, unsigned long takes) {
  // The owner is written only with the first take; later ones raise the count alone.
  if (lock->count == 0) lock->owner = me;
  lock->count += takes;
}

PyObject* acquire_lock(LockObject* lock, bool blocking, PY_TIMEOUT_T microseconds) {
  const unsigned long me = PyThread_get_thread_ident();
  // Without this check a second take by the holder would wait for itself forever.
  if (lock->count && lock->owner == me) {
    taken_by_me(lock, me, 1);
    Py_RETURN_TRUE;
  }
  const int done = take(lock->lock, blocking, microseconds, true);
  if (done < 0) return nullptr;
  if (!done) Py_RETURN_FALSE;
  // No Python code runs between the successful take and this record, so a signal handler's
  // exception cannot leave the lock taken but unrecorded.
  taken_by_me(lock, me, 1);
  Py_RETURN_TRUE;
}

PyObject* lock_acquire(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"blocking", "timeout", nullptr};
  int blocking = 1;
  double timeout = -1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|pd:acquire", const_cast<char**>(keywords), &blocking, &timeout))
    return nullptr;
  // -1 stands for no timeout given, so only another value conflicts with a non-blocking call.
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
    // Checked as a double before the cast, since converting a value out of range would be
    // undefined.
    if (timeout * 1e6 >= limit) {
      PyErr_SetString(PyExc_OverflowError, "timeout value is too large");
      return nullptr;
    }
    // Fractions are cut off: 0.25 gives 250000, while 0.0000005 gives 0, which makes take() try
    // just once.
    microseconds = static_cast<PY_TIMEOUT_T>(timeout * 1e6);
  }
  return acquire_lock(as_lock(self), blocking != 0, microseconds);
}

// Returns True, not the lock, so that is what "with lock as x" binds.
PyObject* lock_enter(PyObject* self, PyObject*) { return acquire_lock(as_lock(self), true, -1); }

PyObject* release_lock(LockObject* lock) {
  if (lock->count == 0 || lock->owner != PyThread_get_thread_ident()) {
    PyErr_SetString(PyExc_RuntimeError, "cannot release un-acquired lock");
    return nullptr;
  }
  // With a count of 2 the first release leaves 1 and the lock stays held; the second reaches 0 and
  // wakes a waiter.
  if (--lock->count == 0) {
    lock->owner = 0;
    PyThread_release_lock(lock->lock);
  }
  Py_RETURN_NONE;
}

PyObject* lock_release(PyObject* self, PyObject*) { return release_lock(as_lock(self)); }

// The exception details are ignored, and the None returned lets an exception from the with block
// go on.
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
  // Built before anything changes, so a failure here leaves the lock held as it was. Three takes
  // give (3, ident), and the restore brings the count back to 3.
  PyObject* state = Py_BuildValue("(kk)", lock->count, lock->owner);
  if (!state) return nullptr;
  lock->count = 0;
  lock->owner = 0;
  PyThread_release_lock(lock->lock);
  return state;
}

// The calling thread must not hold the lock already: unlike acquire_lock, this does not look for
// its own takes and would wait forever.
PyObject* lock_acquire_restore(PyObject* self, PyObject* state) {
  LockObject* lock = as_lock(self);
  unsigned long count = 0, owner = 0;
  if (!PyArg_ParseTuple(state, "kk:_acquire_restore", &count, &owner)) return nullptr;
  // A restore of 0 would take the platform lock with no take counted, and release would then
  // refuse to free it.
  if (count == 0) {
    PyErr_SetString(PyExc_ValueError, "_acquire_restore: no takes to restore");
    return nullptr;
  }
  // Not interruptible: a condition's wait ends holding its lock.
  take(lock->lock, true, -1, false);
  // The calling thread becomes the owner; the ident saved in the state is parsed but not used.
  taken_by_me(lock, PyThread_get_thread_ident(), count);
  Py_RETURN_NONE;
}

PyObject* lock_repr(PyObject* self) {
  const LockObject* lock = as_lock(self);
  return PyUnicode_FromFormat("<client lock %U (rank %d), %s>", lock->name, lock->rank,
                              lock->count ? "held" : "free");
}

// threading.Condition looks for _is_owned, _release_save and _acquire_restore by name and uses
// them when present, so their names and meanings must stay.
PyMethodDef g_lock_methods[] = {
    {"acquire", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lock_acquire)),
     METH_VARARGS | METH_KEYWORDS,
     "acquire(blocking=True, timeout=-1): takes the lock (again, when this thread holds it)."},
    {"release", lock_release, METH_NOARGS, "release(): lets one take go."},
    {"__enter__", lock_enter, METH_NOARGS, "Takes the lock."},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lock_exit)), METH_FASTCALL,
     "Lets one take go."},
    {"locked", lock_locked, METH_NOARGS, "Whether a thread holds the lock."},
    {"_is_owned", lock_is_owned, METH_NOARGS, "Whether this thread holds the lock."},
    {"_release_save", lock_release_save, METH_NOARGS, "Lets every take of this thread go (a condition's wait)."},
    {"_acquire_restore", lock_acquire_restore, METH_O, "Takes the lock back as _release_save left it."},
    {nullptr, nullptr, 0, nullptr}};

bool ready_lock_type() {
  return ready_static_type(g_lock_type, {.name = "zephgate.ClientLock",
                                         .doc = "A lock of the client: reentrant, its take and let-go each one "
                                                "step (the module's client_lock).",
                                         .basicsize = sizeof(LockObject),
                                         .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                                         .make = lock_new,
                                         .dealloc = lock_dealloc,
                                         .repr = lock_repr,
                                         .methods = g_lock_methods,
                                         .weaklistoffset = offsetof(LockObject, weakrefs)});
}

}  // namespace

PyTypeObject* client_lock_type() { return ready_lock_type() ? &g_lock_type : nullptr; }

}  // namespace velobind
