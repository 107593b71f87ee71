#pragma once
// The lock of a client (zephgate.locks): a reentrant lock whose take and
// let-go are each one step in C, so that a `with` lets it go whatever a
// signal handler raises.
//
// The module exports the type as _classes["client_lock"]:
//
//   lock = client_lock(rank, name)    # rank: kept for its repr
//   with lock: ...                    # acquire() and release(), each one step in C
//   lock.acquire(blocking=True, timeout=-1); lock.release(); lock.locked()
//   lock._is_owned(); lock._release_save(); lock._acquire_restore(state)
//                                     # what threading.Condition asks of its lock
//
// A thread that finds the lock taken lets the interpreter lock go while it
// waits; a signal handler that raises meanwhile ends the wait with its
// exception, nothing taken.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velobind {

// The lock type of this module (a borrowed reference, made ready on first
// use), or null with an error. Interpreter lock held.
PyTypeObject* client_lock_type();

}  // namespace velobind
