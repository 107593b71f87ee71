// The owner of a client's session (sessionowner.h).
#include "binding/common/sessionowner.h"

#include "platform/socket.h"
#include "binding/common/sessionthreads.h"
#include "binding/common/statictype.h"

#include <pythread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

namespace velobind {

namespace {

using OwnerClock = std::chrono::steady_clock;

// The code of a send refused after the session's last request.
constexpr long kRefused = -100;
// How long a send's booking may wait for an API thread to run it before the
// session's own thread does: the front's answer, which the API's thread
// runs itself with the booking before it, mostly comes first (the order's
// way then takes no thread of its own, and wakes none: the session's own
// thread sleeps on an alarm whose deadline is moved, not on a wake-up).
constexpr auto kBookingWait = std::chrono::milliseconds(1);
// The longest sleep of the session's own thread: its wake handle and its
// alarm end a sleep; this bounds one that nothing ends (a pass, no more).
constexpr std::int64_t kLongestSleepUs = 3600LL * 1000000;

// A piece of work: function(*args), both references owned.
struct OwnerPiece {
  PyObject* function;
  PyObject* args;
};

struct OwnerTimer {
  OwnerClock::time_point when;
  unsigned long long number;  // the order of two timers due at once
  OwnerPiece piece;
};

bool timer_later(const OwnerTimer& a, const OwnerTimer& b) {  // a heap with the earliest on top
  return a.when != b.when ? a.when > b.when : a.number > b.number;
}

// What the mutex keeps (made apart from the object, which Python allocates).
struct OwnerState {
  std::mutex mutex;
  std::condition_variable stopped;  // stop() waits here for serve() to end
  std::deque<OwnerPiece> queue;
  std::vector<OwnerTimer> timers;
  unsigned long long timer_number = 0;
  bool busy = false;      // the token: a thread is running the queue
  bool urgent = false;    // queued work the session's own thread runs at once (else bookings only)
  // A timer came due while another thread held the token: that thread
  // wakes serve() as it lets the token go (serve() moves the timer).
  bool timers_due = false;
  OwnerClock::time_point booking_due = OwnerClock::time_point::max();  // a booking's latest start
  // serve()'s sleep: a wake handle (work to run at once) and an alarm (the
  // next timer's or booking's time; `armed` is the alarm's deadline).
  VeloBase::plat::SocketHandle wake_handle = VeloBase::plat::wake_create();
  VeloBase::plat::SocketHandle alarm = VeloBase::plat::alarm_create();
  OwnerClock::time_point armed = OwnerClock::time_point::max();
  bool sleeping = false;  // serve() sleeps, or is about to: a wake-up is for it
  bool stopping = false;  // stop() asked
  bool serving = false;   // serve() runs
  bool ended = false;     // serve() has ended after stop(): nothing more runs
  // begin_close() has queued the close (read without the mutex: a forked
  // child's look at a session of its parent's waits for no parent's thread).
  std::atomic<bool> closing{false};
  bool refusing = false;  // send_last() has sent the last request: every send refused
  // begin_close() has been called: a program thread's send is refused; the
  // owner's work queued before the close still sends (it was asked before).
  bool closing_sends = false;
  long long next_ref = 1;
  PyObject* login = nullptr;  // None (or null) when not logged in
  std::atomic<unsigned long> holder{0};  // the thread holding the mutex (send's reentry)
  // The session's own thread to be woken once the mutex is let go (so that
  // it does not wake only to wait for the mutex its waker still holds).
  bool wake = false;

  OwnerState() = default;
  OwnerState(const OwnerState&) = delete;
  OwnerState& operator=(const OwnerState&) = delete;
  ~OwnerState() {
    VeloBase::plat::wake_close(wake_handle);
    VeloBase::plat::alarm_close(alarm);
  }
};

struct OwnerObject {
  PyObject_HEAD
  OwnerState* state;
  std::atomic<long long> next_id;
  PyObject* weakrefs;
};

// Runs on this thread: owner work (a count), or the session's own thread.
thread_local int t_running = 0;
thread_local bool t_session_thread = false;
// Holds an owner's mutex (inside a send's step: code the API's function
// calls back there must not wait, as it holds up every owner's thread).
thread_local int t_holding = 0;

OwnerObject* as_owner(PyObject* self) { return reinterpret_cast<OwnerObject*>(self); }

unsigned long owner_thread_ident() { return PyThread_get_thread_ident(); }

// The mutex, taken with the interpreter lock let go while it waits (a thread
// that holds the mutex may be waiting for the interpreter lock). A thread
// that holds it already (code called back from the API's function in send)
// takes it again as held.
class OwnerHeld {
 public:
  explicit OwnerHeld(OwnerState& state) : state_(state) {
    if (state_.holder.load(std::memory_order_relaxed) == owner_thread_ident()) return;
    if (!state_.mutex.try_lock()) {
      PyThreadState* saved = PyEval_SaveThread();
      state_.mutex.lock();
      PyEval_RestoreThread(saved);
    }
    state_.holder.store(owner_thread_ident(), std::memory_order_relaxed);
    mine_ = true;
    ++t_holding;
  }
  ~OwnerHeld() {
    if (!mine_) return;
    --t_holding;
    const bool wake = state_.wake;
    state_.wake = false;
    state_.holder.store(0, std::memory_order_relaxed);
    state_.mutex.unlock();
    if (wake) VeloBase::plat::wake_signal(state_.wake_handle);
  }
  // Whether this take is the thread's first (not a take again inside a send's step).
  bool mine() const { return mine_; }
  OwnerHeld(const OwnerHeld&) = delete;
  OwnerHeld& operator=(const OwnerHeld&) = delete;

 private:
  OwnerState& state_;
  bool mine_ = false;
};

// Mutex held. The session's own thread woken, once a sleep, if it sleeps.
void wake_server(OwnerState& state) {
  if (!state.sleeping) return;
  state.sleeping = false;
  state.wake = true;
}

// Mutex held. When serve()'s thread would wake: the next timer's time (not
// while one due waits for the token, whose holder wakes it), and a
// booking's latest start while the token is free (max: no limit).
OwnerClock::time_point server_due(const OwnerState& state) {
  auto due = state.timers.empty() || state.stopping || state.timers_due ? OwnerClock::time_point::max()
                                                                         : state.timers.front().when;
  if (!state.busy && !state.queue.empty()) due = std::min(due, state.booking_due);
  return due;
}

// Mutex held. serve()'s alarm set for `due` (max: none).
void arm_server(OwnerState& state, OwnerClock::time_point due) {
  state.armed = due;
  VeloBase::plat::alarm_set(state.alarm, due == OwnerClock::time_point::max() ? 0
      : std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count());
}

// Mutex held. While serve() sleeps, its alarm brought forward to
// server_due() when that is earlier (no wake-up: the sleeper wakes at the
// new time). It is never put back: an alarm that finds nothing due costs
// the session's own thread a look, and the thread that ran the queue (the
// API's, with an answer the program waits for) makes no system call.
void rearm_server(OwnerState& state) {
  if (!state.sleeping) return;
  const auto due = server_due(state);
  if (due < state.armed) arm_server(state, due);
}

// function and its arguments out of a call's (function, *args).
bool owner_piece_of(PyObject* args, Py_ssize_t first, const char* what, OwnerPiece* piece) {
  const Py_ssize_t size = PyTuple_GET_SIZE(args);
  if (size <= first) {
    PyErr_Format(PyExc_TypeError, "%s takes a function and its arguments", what);
    return false;
  }
  PyObject* function = PyTuple_GET_ITEM(args, first);
  if (!PyCallable_Check(function)) {
    PyErr_Format(PyExc_TypeError, "%s: %R is not callable", what, function);
    return false;
  }
  PyObject* arguments = PyTuple_GetSlice(args, first + 1, size);
  if (!arguments) return false;
  piece->function = Py_NewRef(function);
  piece->args = arguments;
  return true;
}

void release_piece(OwnerPiece& piece) {
  Py_CLEAR(piece.function);
  Py_CLEAR(piece.args);
}

// Runs the queue while this thread holds the token, then lets it go (looked
// at again under the mutex: no work is left queued with the token free).
void drain_owner(OwnerState& state) {
  ++t_running;
  for (;;) {
    OwnerPiece piece;
    {
      OwnerHeld held(state);
      if (state.queue.empty()) {
        state.busy = false;
        state.urgent = false;
        state.booking_due = OwnerClock::time_point::max();
        // serve() sleeps while the token is taken: a stop, or a timer due, to see to.
        if (state.stopping || state.timers_due) wake_server(state);
        break;
      }
      piece = state.queue.front();
      state.queue.pop_front();
    }
    PyObject* result = PyObject_Call(piece.function, piece.args, nullptr);
    if (!result) PyErr_WriteUnraisable(piece.function);
    Py_XDECREF(result);
    release_piece(piece);
  }
  --t_running;
}

PyObject* owner_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (!PyArg_ParseTuple(args, ":session_owner") || (kwargs && PyDict_GET_SIZE(kwargs) > 0)) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "session_owner() takes no arguments");
    return nullptr;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  OwnerObject* owner = as_owner(self);
  owner->state = new (std::nothrow) OwnerState;
  if (!owner->state) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  new (&owner->next_id) std::atomic<long long>(1);
  owner->weakrefs = nullptr;
  if (owner->state->wake_handle < 0 || owner->state->alarm < 0) {  // (out of descriptors)
    PyErr_SetFromErrno(PyExc_OSError);
    Py_DECREF(self);
    return nullptr;
  }
  return self;
}

// Mutex held, interpreter lock held. The timers due moved to the queue, in
// their order.
void queue_due_timers(OwnerState& state) {
  const auto now = OwnerClock::now();
  while (!state.timers.empty() && state.timers.front().when <= now) {
    std::pop_heap(state.timers.begin(), state.timers.end(), timer_later);
    state.queue.push_back(state.timers.back().piece);
    state.timers.pop_back();
    state.urgent = true;
  }
}

// What waits in the queue and the timers, and the login, let go.
void owner_clear(OwnerState& state) {
  std::deque<OwnerPiece> queue;
  std::vector<OwnerTimer> timers;
  PyObject* login;
  {
    OwnerHeld held(state);
    queue.swap(state.queue);
    timers.swap(state.timers);
    login = state.login;
    state.login = nullptr;
  }
  for (OwnerPiece& piece : queue) release_piece(piece);
  for (OwnerTimer& timer : timers) release_piece(timer.piece);
  Py_XDECREF(login);
}

// The collector's view of what the owner holds: the work queued, the timers'
// and the login (a piece holds a session's method, and the session its
// owner). Every change of them is made with the interpreter lock held,
// which the collector holds: they are read as they stand, without the
// mutex (whose holder may wait for the interpreter lock).
int owner_traverse(PyObject* self, visitproc visit, void* arg) {
  const OwnerState* state = as_owner(self)->state;
  if (!state) return 0;
  for (const OwnerPiece& piece : state->queue) {
    Py_VISIT(piece.function);
    Py_VISIT(piece.args);
  }
  for (const OwnerTimer& timer : state->timers) {
    Py_VISIT(timer.piece.function);
    Py_VISIT(timer.piece.args);
  }
  Py_VISIT(state->login);
  return 0;
}

int owner_clear_held(PyObject* self) {
  if (as_owner(self)->state) owner_clear(*as_owner(self)->state);
  return 0;
}

void owner_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  OwnerObject* owner = as_owner(self);
  if (owner->weakrefs) PyObject_ClearWeakRefs(self);
  if (owner->state) owner_clear(*owner->state);
  delete owner->state;
  owner->state = nullptr;
  Py_TYPE(self)->tp_free(self);
}

PyObject* owner_run(PyObject* self, PyObject* args) {
  OwnerState& state = *as_owner(self)->state;
  OwnerPiece piece;
  if (!owner_piece_of(args, 0, "run()", &piece)) return nullptr;
  {
    OwnerHeld held(state);
    if (state.ended) {  // the session's end: nothing more of it runs
      release_piece(piece);
      Py_RETURN_FALSE;
    }
    state.queue.push_back(piece);
    // Its holder runs it; and inside a send's step (its function called
    // back), after the step's booking, by the thread the step wakes.
    if (!held.mine()) state.urgent = true;
    if (state.busy || !held.mine()) Py_RETURN_FALSE;
    state.busy = true;
  }
  drain_owner(state);
  Py_RETURN_TRUE;
}

// Queues a piece and wakes the session's own thread when the token is free.
// False (nothing queued) once serve() has ended for good.
bool owner_queue_piece(OwnerState& state, OwnerPiece piece) {
  if (state.ended) {
    release_piece(piece);
    return false;
  }
  state.queue.push_back(piece);
  state.urgent = true;
  if (!state.busy) wake_server(state);
  return true;
}

PyObject* owner_hand(PyObject* self, PyObject* args) {
  OwnerState& state = *as_owner(self)->state;
  OwnerPiece piece;
  if (!owner_piece_of(args, 0, "hand()", &piece)) return nullptr;
  OwnerHeld held(state);
  return PyBool_FromLong(owner_queue_piece(state, piece));
}

// hand(work, *work_args), then wait(*wait_args) on this thread; an exception
// out of the wait hands left(*left_args, exception) over before it goes on
// (no Python code runs between: a second exception cannot keep the owner
// from learning that the waiter has gone). (True, what wait returned);
// (False, None), with nothing waited for, once the owner has ended.
PyObject* owner_hand_and_wait(PyObject* self, PyObject* args) {
  OwnerState& state = *as_owner(self)->state;
  PyObject *work, *work_args, *wait, *wait_args;
  const Py_ssize_t size = PyTuple_GET_SIZE(args);
  if (size < 5 || !PyTuple_Check(PyTuple_GET_ITEM(args, 1)) || !PyTuple_Check(PyTuple_GET_ITEM(args, 3))) {
    PyErr_SetString(PyExc_TypeError,
                    "hand_and_wait(work, work_args, wait, wait_args, left, *left_args): the arguments are tuples");
    return nullptr;
  }
  work = PyTuple_GET_ITEM(args, 0);
  work_args = PyTuple_GET_ITEM(args, 1);
  wait = PyTuple_GET_ITEM(args, 2);
  wait_args = PyTuple_GET_ITEM(args, 3);
  PyObject* left = PyTuple_GET_ITEM(args, 4);
  if (!PyCallable_Check(work) || !PyCallable_Check(wait) || !PyCallable_Check(left)) {
    PyErr_SetString(PyExc_TypeError, "hand_and_wait(): work, wait and left are callables");
    return nullptr;
  }
  OwnerPiece piece{Py_NewRef(work), Py_NewRef(work_args)};
  bool handed;
  {
    OwnerHeld held(state);
    handed = owner_queue_piece(state, piece);
  }
  if (!handed) return Py_BuildValue("(OO)", Py_False, Py_None);
  PyObject* result = PyObject_Call(wait, wait_args, nullptr);
  if (result) {
    PyObject* pair = Py_BuildValue("(OO)", Py_True, result);
    Py_DECREF(result);
    return pair;
  }
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback && value) PyException_SetTraceback(value, traceback);
  PyObject* left_args = PyTuple_New(size - 4);
  if (left_args) {
    for (Py_ssize_t i = 5; i < size; ++i) PyTuple_SET_ITEM(left_args, i - 5, Py_NewRef(PyTuple_GET_ITEM(args, i)));
    PyTuple_SET_ITEM(left_args, size - 5, Py_NewRef(value ? value : Py_None));
    OwnerPiece gone{Py_NewRef(left), left_args};
    OwnerHeld held(state);
    owner_queue_piece(state, gone);
  } else {
    PyErr_WriteUnraisable(left);  // (no memory: the waiter's own exception goes on)
  }
  PyErr_Restore(type, value, traceback);
  return nullptr;
}

PyObject* owner_after(PyObject* self, PyObject* args) {
  OwnerState& state = *as_owner(self)->state;
  if (PyTuple_GET_SIZE(args) < 2) {
    PyErr_SetString(PyExc_TypeError, "after() takes seconds, a function and its arguments");
    return nullptr;
  }
  const double seconds = PyFloat_AsDouble(PyTuple_GET_ITEM(args, 0));
  if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
  if (!(seconds >= 0) || seconds > 1e9) {
    PyErr_SetString(PyExc_ValueError, "after(): seconds takes a number from 0 to 1e9");
    return nullptr;
  }
  OwnerPiece piece;
  if (!owner_piece_of(args, 1, "after()", &piece)) return nullptr;
  const auto when = OwnerClock::now() + std::chrono::duration_cast<OwnerClock::duration>(std::chrono::duration<double>(seconds));
  OwnerHeld held(state);
  if (state.ended) {
    release_piece(piece);
    Py_RETURN_FALSE;
  }
  state.timers.push_back({when, ++state.timer_number, piece});
  std::push_heap(state.timers.begin(), state.timers.end(), timer_later);
  rearm_server(state);
  Py_RETURN_TRUE;
}

// The request id taken, the function called and the booking queued, in one
// step under the mutex; `order`: an order's ref taken and set first.
PyObject* owner_send_step(PyObject* self, PyObject* args, bool order, bool last = false) {
  OwnerObject* owner = as_owner(self);
  OwnerState& state = *owner->state;
  const char* what = order ? "send_order()" : "send()";
  if (PyTuple_GET_SIZE(args) < 3) {
    PyErr_Format(PyExc_TypeError, "%s takes a function, its arguments (a tuple), the booking and its arguments",
                 what);
    return nullptr;
  }
  PyObject* function = PyTuple_GET_ITEM(args, 0);
  PyObject* arguments = PyTuple_GET_ITEM(args, 1);
  if (!PyTuple_Check(arguments) || (order && PyTuple_GET_SIZE(arguments) != 1)) {
    PyErr_Format(PyExc_TypeError, "%s: the arguments are a tuple%s", what, order ? " of the order's structure" : "");
    return nullptr;
  }
  OwnerPiece booking;
  if (!owner_piece_of(args, 2, what, &booking)) return nullptr;
  const Py_ssize_t given = PyTuple_GET_SIZE(arguments);
  PyObject* call_arguments = PyTuple_New(given + 1);
  if (!call_arguments) {
    release_piece(booking);
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < given; ++i) PyTuple_SET_ITEM(call_arguments, i, Py_NewRef(PyTuple_GET_ITEM(arguments, i)));
  OwnerHeld held(state);
  const long long request_id = owner->next_id.fetch_add(1);
  PyObject* id = PyLong_FromLongLong(request_id);
  if (!id) {
    Py_DECREF(call_arguments);
    release_piece(booking);
    return nullptr;
  }
  PyTuple_SET_ITEM(call_arguments, given, id);
  PyObject* login = state.login ? state.login : Py_None;
  long long ref = 0;
  long code = -1;
  bool called = true;
  if (!last && (state.refusing || (state.closing_sends && t_running == 0))) {
    called = false;  // the session closing: its last request alone goes out
    code = kRefused;
  } else if (order) {
    if (login == Py_None) {
      called = false;  // between a drop and a login again: refused as the API refuses
    } else {
      ref = state.next_ref;
      PyObject* value = PyLong_FromLongLong(ref);
      if (!value || PyObject_SetAttrString(PyTuple_GET_ITEM(arguments, 0), "OrderRef", value) < 0) {
        Py_XDECREF(value);
        Py_DECREF(call_arguments);
        release_piece(booking);
        return nullptr;
      }
      Py_DECREF(value);
      ++state.next_ref;
    }
  }
  // What the function's call queues (an answer handed over at once) comes
  // after the booking: it goes in here.
  const std::size_t position = state.queue.size();
  if (called) {
    PyObject* result = PyObject_Call(function, call_arguments, nullptr);
    if (!result) {  // nothing sent (the API gone, a wrong argument)
      Py_DECREF(call_arguments);
      release_piece(booking);
      return nullptr;
    }
    code = PyLong_AsLong(result);
    Py_DECREF(result);
    if (code == -1 && PyErr_Occurred()) PyErr_Clear();
  }
  Py_DECREF(call_arguments);
  // booked(request_id, ref, login, code, *more)
  const Py_ssize_t more = PyTuple_GET_SIZE(booking.args);
  PyObject* booked_args = PyTuple_New(more + 4);
  if (!booked_args) {
    release_piece(booking);
    return nullptr;
  }
  PyTuple_SET_ITEM(booked_args, 0, PyLong_FromLongLong(request_id));
  PyTuple_SET_ITEM(booked_args, 1, PyLong_FromLongLong(ref));
  PyTuple_SET_ITEM(booked_args, 2, Py_NewRef(login));
  PyTuple_SET_ITEM(booked_args, 3, PyLong_FromLong(code));
  for (Py_ssize_t i = 0; i < more; ++i) PyTuple_SET_ITEM(booked_args, i + 4, Py_NewRef(PyTuple_GET_ITEM(booking.args, i)));
  Py_DECREF(booking.args);
  booking.args = booked_args;
  for (Py_ssize_t i = 0; i < 4; ++i) {
    if (!PyTuple_GET_ITEM(booked_args, i)) {
      release_piece(booking);
      return nullptr;
    }
  }
  // Queued even after the owner ended (the close): the call went out, and
  // what the API said stays with the caller, who reads it here.
  if (state.ended) {
    release_piece(booking);
  } else {
    state.queue.insert(state.queue.begin() + static_cast<std::ptrdiff_t>(std::min(position, state.queue.size())),
                       booking);
    if (!state.busy) {
      if (state.urgent) {
        wake_server(state);
      } else {
        // Left to the API's thread that runs the answer, unless none has
        // by the time: the session's own thread's alarm is moved to it.
        const auto due = OwnerClock::now() + kBookingWait;
        if (due < state.booking_due) state.booking_due = due;
        rearm_server(state);
      }
    }
  }
  return Py_BuildValue("(LLl)", request_id, ref, code);
}

PyObject* owner_send(PyObject* self, PyObject* args) { return owner_send_step(self, args, false); }

// send(), and no request after it: one step, so that nothing goes out after the last.
PyObject* owner_send_last(PyObject* self, PyObject* args) {
  OwnerState& state = *as_owner(self)->state;
  OwnerHeld held(state);
  PyObject* result = owner_send_step(self, args, false, true);
  state.refusing = true;
  return result;
}

PyObject* owner_refuse(PyObject* self, PyObject*) {
  OwnerState& state = *as_owner(self)->state;
  OwnerHeld held(state);
  state.refusing = true;
  Py_RETURN_NONE;
}

PyObject* owner_begin_close(PyObject* self, PyObject* args) {
  OwnerState& state = *as_owner(self)->state;
  OwnerPiece piece;
  if (!owner_piece_of(args, 0, "begin_close()", &piece)) return nullptr;
  OwnerHeld held(state);
  if (state.closing.load()) {
    release_piece(piece);
    Py_RETURN_FALSE;
  }
  state.closing.store(true);
  state.closing_sends = true;  // no program's request from now on
  if (state.ended || !state.serving) {  // never served: the caller ends the session itself
    state.ended = true;
    release_piece(piece);
    Py_RETURN_NONE;
  }
  state.queue.push_back(piece);
  state.urgent = true;
  if (!state.busy) wake_server(state);
  Py_RETURN_TRUE;
}
PyObject* owner_send_order(PyObject* self, PyObject* args) { return owner_send_step(self, args, true); }

PyObject* owner_serve(PyObject* self, PyObject*) {
  OwnerState& state = *as_owner(self)->state;
  {
    OwnerHeld held(state);
    if (state.serving || state.ended) {
      PyErr_SetString(PyExc_RuntimeError, "serve(): the owner is served already");
      return nullptr;
    }
    state.serving = true;
  }
  // A thread not made by own_thread() is the session's while it serves.
  const bool marked_here = !t_session_thread;
  if (marked_here) {
    mark_session_thread();
    t_session_thread = true;
  }
  Py_INCREF(self);  // kept while served
  for (;;) {
    bool end = false;
    bool due_timers = false;  // a timer is due: moved to the queue first
    {
      PyThreadState* saved = PyEval_SaveThread();
      {
        std::unique_lock<std::mutex> lock(state.mutex);
        for (;;) {
          const auto now = OwnerClock::now();
          // A timer due is work to run now: moved to the queue below, with
          // the interpreter lock held (as every change of what the owner
          // holds: the collector reads it without the mutex).
          const bool due = !state.timers.empty() && state.timers.front().when <= now;
          if (!state.busy && (due || (!state.queue.empty() &&
                                      (state.urgent || state.stopping || now >= state.booking_due)))) {
            state.busy = true;
            state.timers_due = false;
            due_timers = due;
            break;
          }
          if (state.stopping && !state.busy && state.queue.empty()) {
            end = true;
            state.serving = false;
            state.ended = true;
            break;
          }
          state.timers_due = due;
          // Asleep until woken (work to run at once) or the alarm (the
          // next timer, a booking left): both looked at again under the
          // mutex, so that a wake-up or an alarm consumed here is never lost.
          state.sleeping = true;
          arm_server(state, server_due(state));
          lock.unlock();
          VeloBase::plat::WaitItem items[2];
          items[0].socket = state.wake_handle;
          items[0].wanted = VeloBase::plat::WAIT_READ;
          items[1].socket = state.alarm;
          items[1].wanted = VeloBase::plat::WAIT_READ;
          VeloBase::plat::wait_sockets(items, 2, kLongestSleepUs);
          VeloBase::plat::wake_drain(state.wake_handle);
          VeloBase::plat::alarm_drain(state.alarm);
          lock.lock();
          state.sleeping = false;
        }
      }
      PyEval_RestoreThread(saved);
    }
    if (end) break;
    if (due_timers) {
      OwnerHeld held(state);
      queue_due_timers(state);
    }
    drain_owner(state);
  }
  std::vector<OwnerTimer> timers;
  {
    OwnerHeld held(state);
    timers.swap(state.timers);
    state.stopped.notify_all();
  }
  for (OwnerTimer& timer : timers) release_piece(timer.piece);
  if (marked_here) {
    t_session_thread = false;
    unmark_session_thread();
  }
  Py_DECREF(self);
  Py_RETURN_NONE;
}

// own_thread(name, function, *args): the whole of a session's own thread, the
// function _thread.start_new_thread calls: the thread is the session's from
// before its first line of Python (threading knows it by `name`) until after
// its last, function(*args) and whatever runs after serve() returns (the
// session's end) among them. An exception out of function is the thread's
// end's to report, as _thread reports one.
PyObject* owner_own_thread(PyObject*, PyObject* args) {
  if (PyTuple_GET_SIZE(args) < 2 || !PyUnicode_Check(PyTuple_GET_ITEM(args, 0))) {
    PyErr_SetString(PyExc_TypeError, "own_thread(name, function, *args)");
    return nullptr;
  }
  OwnerPiece piece;
  if (!owner_piece_of(args, 1, "own_thread()", &piece)) return nullptr;
  mark_session_thread(PyTuple_GET_ITEM(args, 0));
  t_session_thread = true;
  PyObject* result = PyObject_Call(piece.function, piece.args, nullptr);
  release_piece(piece);
  t_session_thread = false;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  unmark_session_thread();
  PyErr_Restore(type, value, traceback);
  return result;
}

PyObject* owner_stop(PyObject* self, PyObject*) {
  OwnerState& state = *as_owner(self)->state;
  OwnerHeld held(state);
  state.stopping = true;
  if (!state.serving) state.ended = true;  // never served: nothing more runs
  wake_server(state);
  Py_RETURN_NONE;
}

PyObject* owner_set_login(PyObject* self, PyObject* args) {
  OwnerState& state = *as_owner(self)->state;
  PyObject* login;
  long long next_ref;
  if (!PyArg_ParseTuple(args, "OL:set_login", &login, &next_ref)) return nullptr;
  PyObject* old;
  {
    OwnerHeld held(state);
    old = state.login;
    state.login = Py_NewRef(login);
    if (login != Py_None && next_ref > state.next_ref) state.next_ref = next_ref;
  }
  Py_XDECREF(old);
  Py_RETURN_NONE;
}

PyObject* owner_refs_above(PyObject* self, PyObject* arg) {
  OwnerState& state = *as_owner(self)->state;
  const long long ref = PyLong_AsLongLong(arg);
  if (ref == -1 && PyErr_Occurred()) return nullptr;
  OwnerHeld held(state);
  if (ref >= state.next_ref) state.next_ref = ref + 1;
  Py_RETURN_NONE;
}

PyObject* owner_login(PyObject* self, PyObject*) {
  OwnerState& state = *as_owner(self)->state;
  OwnerHeld held(state);
  return Py_NewRef(state.login ? state.login : Py_None);
}

PyObject* owner_next_id(PyObject* self, PyObject*) {
  return PyLong_FromLongLong(as_owner(self)->next_id.fetch_add(1));
}

PyObject* owner_pending(PyObject* self, PyObject*) {
  OwnerState& state = *as_owner(self)->state;
  OwnerHeld held(state);
  return Py_BuildValue("(nnO)", static_cast<Py_ssize_t>(state.queue.size()),
                       static_cast<Py_ssize_t>(state.timers.size()), state.busy ? Py_True : Py_False);
}

PyObject* owner_ended(PyObject* self, void*) {
  OwnerState& state = *as_owner(self)->state;
  OwnerHeld held(state);
  return PyBool_FromLong(state.ended);
}

// Whether this thread is a session's own: the session's own thread, one that
// runs a session's work or holds an owner's mutex, or an API thread marked
// as it entered a client's callback (any module's).
bool inside_now() { return t_running > 0 || t_session_thread || t_holding > 0 || session_thread_marked(); }

PyObject* owner_inside(PyObject*, PyObject*) { return PyBool_FromLong(inside_now()); }

PyObject* owner_session_thread(PyObject*, PyObject*) {
  return PyBool_FromLong(t_session_thread || session_thread_marked());
}

PyObject* owner_check_rules(PyObject*, PyObject* args) {
  PyObject* types;
  PyObject* report;
  if (!PyArg_ParseTuple(args, "OO:check_rules", &types, &report)) return nullptr;
  if (!check_session_locks(types, report, inside_now)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* owner_running(PyObject*, PyObject*) { return PyBool_FromLong(t_running > 0); }

// publish(obj, name, seen, value): obj.name set to value when it is seen
// (the same object), in one step: whether it was. The look and the set run
// no Python code of their own (a slot's), so no other thread comes between
// them: of the threads that publish over what they saw, one alone does.
PyObject* owner_publish(PyObject*, PyObject* args) {
  PyObject *obj, *name, *seen, *value;
  if (!PyArg_UnpackTuple(args, "publish", 4, 4, &obj, &name, &seen, &value)) return nullptr;
  PyObject* now = PyObject_GetAttr(obj, name);
  if (!now) return nullptr;
  const bool same = now == seen;
  Py_DECREF(now);
  if (!same) Py_RETURN_FALSE;
  if (PyObject_SetAttr(obj, name, value) < 0) return nullptr;
  Py_RETURN_TRUE;
}

PyMethodDef g_owner_methods[] = {
    {"run", owner_run, METH_VARARGS,
     "run(function, *args): run now with the queued work before it when the token is free (True), else queued "
     "for its holder (False)."},
    {"hand", owner_hand, METH_VARARGS,
     "hand(function, *args): queued; the session's own thread runs it when the token is free. False once the "
     "owner has ended (nothing queued)."},
    {"hand_and_wait", owner_hand_and_wait, METH_VARARGS,
     "hand_and_wait(work, work_args, wait, wait_args, left, *left_args): work(*work_args) handed over, then "
     "wait(*wait_args) called here; if the wait raises, left(*left_args, exception) is handed over in the same "
     "step. (True, what wait returned), or (False, None) once the owner has ended (nothing handed or waited)."},
    {"after", owner_after, METH_VARARGS,
     "after(seconds, function, *args): queued by the session's own thread once the time has come."},
    {"send", owner_send, METH_VARARGS,
     "send(function, args, booked, *more): in one step, a request id taken, function(*args, request_id) "
     "called and booked(request_id, 0, login, code, *more) queued; returns (request_id, 0, code)."},
    {"send_order", owner_send_order, METH_VARARGS,
     "send_order(function, (structure,), booked, *more): send() with the order's ref taken and set as "
     "structure.OrderRef first (not called, code -1, when not logged in)."},
    {"send_last", owner_send_last, METH_VARARGS,
     "send_last(function, args, booked, *more): send(), after which every send is refused (code -100)."},
    {"refuse", owner_refuse, METH_NOARGS, "refuse(): every send from now on is refused (code -100)."},
    {"begin_close", owner_begin_close, METH_VARARGS,
     "begin_close(function, *args): the first call queues it (True); later ones queue nothing (False); None "
     "when the owner has ended already."},
    {"serve", owner_serve, METH_NOARGS, "serve(): the session's own thread: runs work and timers until stop()."},
    {"own_thread", owner_own_thread, METH_VARARGS | METH_STATIC,
     "own_thread(name, function, *args): function(*args) as a session's own thread, marked so from before its "
     "first line until after its last (the function that _thread.start_new_thread calls)."},
    {"stop", owner_stop, METH_NOARGS, "stop(): serve() ends once the queue is empty; nothing is queued after."},
    {"set_login", owner_set_login, METH_VARARGS,
     "set_login(login, next_ref): the login orders go out under (None: none); the next order ref is at "
     "least next_ref."},
    {"refs_above", owner_refs_above, METH_O, "refs_above(ref): the next order ref is above ref."},
    {"login", owner_login, METH_NOARGS, "login(): the login orders go out under, None when none."},
    {"next_id", owner_next_id, METH_NOARGS, "next_id(): a request id never taken before of this owner."},
    {"pending", owner_pending, METH_NOARGS, "pending(): (work queued, timers, token taken)."},
    {"inside", owner_inside, METH_NOARGS | METH_STATIC,
     "inside(): whether this thread is a session's own thread or runs a session's work."},
    {"running", owner_running, METH_NOARGS | METH_STATIC, "running(): whether this thread runs a session's work."},
    {"publish", owner_publish, METH_VARARGS | METH_STATIC,
     "publish(obj, name, seen, value): obj.name set to value when it is seen, in one step; whether it was (of "
     "the threads that publish over what they saw, one alone does)."},
    {"session_thread", owner_session_thread, METH_NOARGS | METH_STATIC,
     "session_thread(): whether this thread is a session's own by what it is (an API thread marked in a "
     "session's callback, a session's own thread), not only for a step (a program thread in a send's step)."},
    {"check_rules", owner_check_rules, METH_VARARGS | METH_STATIC,
     "check_rules(types, report): from now on a blocking acquire of a lock of one of these types on a session's "
     "own thread calls report(lock, method) instead (which raises); for the tests."},
    {nullptr, nullptr, 0, nullptr}};

PyObject* owner_closing(PyObject* self, void*) {
  return PyBool_FromLong(as_owner(self)->state->closing.load());
}

PyObject* owner_sends_ended(PyObject* self, void*) {
  OwnerState& state = *as_owner(self)->state;
  OwnerHeld held(state);
  return PyBool_FromLong(state.refusing);
}

PyGetSetDef g_owner_getset[] = {
    {"sends_ended", owner_sends_ended, nullptr,
     "Whether the session's last request has gone (send_last, refuse): nothing may go out now.", nullptr},
    {"closing", owner_closing, nullptr, "Whether begin_close() has been called.", nullptr},
    {"ended", owner_ended, nullptr, "Whether serve() has ended after stop() (nothing more runs).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyTypeObject g_owner_type{};

bool ready_owner_type() {
  return ready_static_type(g_owner_type, {.name = "zephgate.SessionOwner",
                                          .doc = "The owner of a session: one thread at a time runs its work, in "
                                                 "the order queued (the module's session_owner).",
                                          .basicsize = sizeof(OwnerObject),
                                          .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                                          .make = owner_new,
                                          .dealloc = owner_dealloc,
                                          .traverse = owner_traverse,
                                          .clear = owner_clear_held,
                                          .methods = g_owner_methods,
                                          .getset = g_owner_getset,
                                          .weaklistoffset = offsetof(OwnerObject, weakrefs)});
}

}  // namespace

PyTypeObject* session_owner_type() { return ready_owner_type() ? &g_owner_type : nullptr; }

}  // namespace velobind
