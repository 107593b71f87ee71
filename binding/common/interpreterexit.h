#pragma once
// What a thread of the module does while the interpreter finishes.
//
// Once the interpreter has begun to finish, a thread other than the finishing
// one that asks for the interpreter lock never gets it. CPython 3.11 to 3.13
// end such a thread on the spot: the request unwinds the thread's stack (a
// forced unwind). Unwinding out of a destructor or any other noexcept frame
// ends the whole process, and the destructors passed on the way would touch
// Python objects without the lock. From 3.14 on the request never returns.
// So every place of the module that takes the lock back after giving it up,
// or asks for it on an API thread, goes through take_lock_back, ensure_lock
// or unless_ended: a thread that comes there once the exit has begun and the
// interpreter is finishing (or gone) stops before it asks, and one that the
// interpreter ends or holds inside the request stops there; either way it
// sleeps until the process ends and touches nothing more, on every version.
//
// Before the interpreter begins to finish, the module's exit handler (see
// exithandler.h) marks the exit begun: from then on no API thread calls into
// Python any more (begin_exit, exit_begun). Whatever the handlers of the
// modules loaded wait for at exit, they wait for it within one deadline
// (exit_deadline): the exit's bound, 30 s unless the environment variable
// VELO_EXIT_WAIT_SECONDS gives another number of seconds, from 0 (no waiting
// at all) to a day (tests shorten it); a setting that is no such number is
// named on standard error, once, with the bound used instead. Every wait
// begun once the first handler has begun (exit_under_way) ends at that
// deadline, on whatever thread it runs.
#include <chrono>
#include <optional>

#include "binding/common/pycompat.h"

namespace velobind {

// Sleeps until the process ends; touches nothing.
[[noreturn]] void stop_for_exit();

// Runs f(); a thread that the finishing interpreter ends inside it stops there.
// (The end is a forced unwind, which has no exception object to bind a
// reference to: it is caught whole and told apart by the interpreter's state;
// anything else goes on as it came.)
template <class F>
void unless_ended(F&& f) {
  try {
    f();
  } catch (...) {
    if (interpreter_finishing()) stop_for_exit();
    throw;
  }
}

// PyEval_RestoreThread(thread), or the thread stops there when the interpreter
// is finishing (the exit's own thread excepted).
void take_lock_back(PyThreadState* thread);

// PyGILState_Ensure(), or the thread stops there when the interpreter is
// finishing (the exit's own thread excepted).
PyGILState_STATE ensure_lock();

// The module's exit handler has begun, on the calling thread: the exit's thread,
// which finishes the interpreter after (interpreter lock held to set it).
void begin_exit();
bool exit_begun();
// Forgets the exit in a forked child that is not exiting (exithandler.h): the
// module's exit mark and the exit's deadline. Interpreter lock held.
void forget_exit();

// The exit's bound in seconds.
double exit_wait_seconds();
// The deadline of the exit's waiting: the exit's bound from the first call of
// any module's handler on; later calls, from this module or another, get the
// same deadline (kept in the interpreter's own dictionary, which the modules
// share). Interpreter lock held.
std::chrono::steady_clock::time_point exit_deadline();

// The exit as a wait begun now sees it.
struct ExitUnderWay {
  std::chrono::steady_clock::time_point deadline;
  bool on_exit_thread;  // the calling thread runs the exit (its exit functions)
};
// Once any module's handler has begun the exit, its deadline and whether the
// calling thread is the one that runs the exit; nothing before. Interpreter
// lock held.
std::optional<ExitUnderWay> exit_under_way();

}  // namespace velobind
