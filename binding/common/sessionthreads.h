#pragma once
// A client session's threads, known by identity, and the check of the rule
// that none of them waits for a lock another thread may hold.
//
// An API thread is marked as a session's own when it enters a callback of a
// client's callback object (one whose class has `_session_threads`); the
// session's own thread before its first line of Python runs, until after its
// last (sessionowner.h: own_thread). The mark is kept in the
// thread's Python state, so that every module sees the marks of the others.
// Every thread that is not marked, whoever started it, is a program thread.
//
// The check (a debug switch: off unless turned on, and free while off):
// once on, every blocking acquire of a threading lock, an RLock or a
// client's lock on a session's own thread calls the report function given
// (which raises, or lets the take through); a lock taken without waiting (acquire(False), a time-out
// of 0) is not reported.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velobind {

// Marks this thread as a session's own (false: its state could not take the
// mark, which is then looked for again at the next call). `name`, when given,
// names the thread in threading's table (a thread threading did not start,
// which it knows from now on). Interpreter lock held.
bool mark_session_thread(PyObject* name = nullptr);

// The mark taken off again (the session's own thread, after its last line of
// Python: what runs on it then is the thread's end). Interpreter lock held.
void unmark_session_thread();

// Whether this thread has been marked by any module. Interpreter lock held.
bool session_thread_marked();

// Turns the check on (once for the process; later calls change the report
// function only): the acquire methods of each type in `types` replaced by
// ones that call report(lock, method) first where inside() says this
// thread is a session's own: the take goes on when it returns True, and is
// refused with its exception otherwise. False with an error. Interpreter
// lock held.
bool check_session_locks(PyObject* types, PyObject* report, bool (*inside)());

}  // namespace velobind
