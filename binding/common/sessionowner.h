#pragma once
// The owner of a client's session (zephgate.owner): whoever holds its token
// is the one thread that changes the session's state, and it runs every
// piece of work queued for the session, in the order it was queued.
//
// The module exports the type as _classes["session_owner"]:
//
//   owner = session_owner()
//   owner.run(function, *args)    # an API thread, in a callback: with the
//                                 # token free, takes it and runs the queued
//                                 # work, this last; else queues it and
//                                 # returns at once
//   owner.hand(function, *args)   # any thread: queues it, and wakes the
//                                 # session's own thread when the token is
//                                 # free; never runs it here
//   owner.hand_and_wait(work, work_args, wait, wait_args, left, *left_args)
//                                 # work handed over, then wait(*wait_args)
//                                 # called here; an exception out of it
//                                 # hands left(*left_args, exception) over
//                                 # in the same native step: (True, result),
//                                 # (False, None) once the owner has ended
//   owner.after(seconds, function, *args)
//                                 # queued by the session's own thread once
//                                 # the time has come
//   owner.send(function, args, booked, *more)
//                                 # one step that nothing can come between:
//                                 # a request id taken (and an order ref,
//                                 # set on args[0].OrderRef, when `booked`
//                                 # books an order: refs=True), function(*args,
//                                 # request_id) called, and booked(request_id,
//                                 # ref, login, code, *more) queued; returns
//                                 # (request_id, ref, code)
//   owner.serve()                 # the session's own thread: waits for work
//                                 # and timers and runs them, until stop()
//   Owner.own_thread(name, function, *args)
//                                 # the whole of a session's own thread (what
//                                 # _thread.start_new_thread calls): marked a
//                                 # session's from before function's first
//                                 # line until after its last
//   owner.stop()                  # serve() returns once the queue is empty
//   owner.set_login(login, next_ref)
//                                 # the login orders go out under (None
//                                 # between a drop and a login again: an
//                                 # order's send is then refused, -1)
//   owner.send_last(function, args, booked, *more)
//                                 # send(), the session's last request: it
//                                 # goes out while the close refuses every
//                                 # other, and nothing goes out after it
//   owner.begin_close(function, *args)
//                                 # the close, handed over once (True; False
//                                 # for a later one; None when never served):
//                                 # from now on a program thread's send is
//                                 # refused (-100); the owner's work queued
//                                 # before the close still sends
//   owner.sends_ended             # the last request has gone: nothing may go
//                                 # out now (the owner's own API calls look)
//   Owner.publish(obj, name, seen, value)
//                                 # obj.name set to value when it is seen,
//                                 # in one step: whether it was
//   owner.inside()                # whether this thread is the session's own
//                                 # thread, is running a session's work, or
//                                 # holds an owner's mutex (in a send's step)
//
// The token is taken without waiting. The queue, the token and the login
// are kept under one native mutex, which a thread waits for with the
// interpreter lock let go and which is held over no Python code but the
// API's own request function in send() (native code that writes a package
// into its flow). A piece of work's exception is written as unraisable and
// the next piece runs: the owner never stops on a piece. The collector sees
// the work queued, the timers and the login (a piece may hold the session,
// which holds the owner): every change of them is made with the interpreter
// lock held, so it reads them without the mutex.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velobind {

// The owner type of this module (a borrowed reference, made ready on first
// use), or null with an error. Interpreter lock held.
PyTypeObject* session_owner_type();

}  // namespace velobind
