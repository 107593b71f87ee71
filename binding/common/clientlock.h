#pragma once
// The locks of a client (zephgate.locks): reentrant locks that know, per
// thread, how many takes of them the thread holds, so that code the
// interpreter runs on a thread unasked (a signal handler, a finalizer) can
// tell in one step whether that thread holds one, whatever the depth of its
// stack; and that hold the thread's changes asked for meanwhile until it
// holds none.
//
// The module exports the type as _classes["client_lock"]:
//
//   lock = client_lock(rank, name)    # rank: its place in the client's one order
//   with lock: ...                    # acquire() and release(), each one step in C
//   lock.acquire(blocking=True, timeout=-1); lock.release(); lock.locked()
//   lock._is_owned(); lock._release_save(); lock._acquire_restore(state)
//                                     # what threading.Condition asks of its lock
//   client_lock.held()                # the takes this thread holds, of every
//                                     # lock of this type
//   client_lock.highest()             # the highest rank among the locks this
//                                     # thread holds, -1 when it holds none
//   client_lock.later(function, *args)
//                                     # held() == 0: function(*args) now, its
//                                     # result returned; else kept for this
//                                     # thread, run as its last take is let go
//   client_lock.check_order(on)       # records each take that goes against the
//                                     # order; returns the setting it replaces
//   client_lock.inversions()          # those recorded so far, taken away: one
//                                     # tuple each (thread, held, its rank,
//                                     # taken, its rank)
//
// A thread takes the locks in the order of their ranks, the lowest first: a
// first take of a lock while the thread holds one of the same rank or a
// higher one goes against it (a take again of a lock the thread holds is
// none). With check_order on, every such take is recorded, whether or not it
// waits.
//
// A thread that finds the lock taken lets the interpreter lock go while it
// waits; a signal handler that raises meanwhile ends the wait with its
// exception, nothing taken. The work held by later() runs as release() lets
// go the thread's last take (not in _release_save: a condition's wait lets
// its lock go there), in the order it was asked, each piece taken off before
// it runs: an Exception a piece raises is written as unraisable and the next
// runs; any other (a signal handler's KeyboardInterrupt) ends release() with
// it, the lock let go, the rest kept for the next time.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velobind {

// The lock type of this module (a borrowed reference, made ready on first
// use), or null with an error. Interpreter lock held.
PyTypeObject* client_lock_type();

}  // namespace velobind
