#pragma once
// The settling of the futures the client's asyncio waits await
// (zephgate.waits: Waiter, wait_on), in C: a signal handler's exception can
// land only in the Python code they call (asyncio's call_soon, as a settled
// future schedules its task's wake-up), never before their first step.
//
// The module exports the type as _classes["async_wake"], whose static
// methods are the loop's callbacks:
//
//   settle(future)          # on its loop: set_result(None), unless done (a
//                           # wait's answer, a record, its time-out); the
//                           # wake-ups its settling schedules kept first; a
//                           # cut in asyncio's scheduling of them hands
//                           # kick(future, wake-ups) to the loop before the
//                           # exception goes on
//   kick(future, wakeups)   # the tasks still asleep on the done future (their
//                           # wake-up was lost) woken; a task woken
//                           # meanwhile, or waiting on another, is let be
//
// A pass later: a wake-up the settling did schedule before the cut was
// appended to the loop's queue before kick(), and runs first; kick() then
// finds its task awake. So no task is woken twice. Both are C: run by a
// loop's handle, nothing can cut in before their first step (a cut in the
// handle's own Python before it calls them leaves the loop, with it).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velobind {

// The type of this module (a borrowed reference, made ready on first use),
// or null with an error. Interpreter lock held.
PyTypeObject* async_wake_type();

}  // namespace velobind
