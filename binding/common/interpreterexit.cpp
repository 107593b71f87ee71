#include "binding/common/interpreterexit.h"

#include <atomic>
#include <cstdlib>

#include "platform/thread.h"

namespace velobind {
namespace {

std::atomic<bool> g_exit_begun{false};

constexpr double kExitWaitSeconds = 30;
constexpr double kLongestExitWait = 24 * 3600;  // what a setting may ask for
// The key of the deadline in the interpreter's dictionary.
constexpr const char kDeadlineKey[] = "velogate.exit_deadline";

}  // namespace

void stop_for_exit() {
  for (;;) VeloBase::plat::sleep_ms(1000);
}

// What a finishing interpreter does to a thread that asks for its lock, in the
// lock request itself: CPython 3.11, 3.12 and 3.13 end the thread with a
// forced unwind (pthread_exit), which unless_ended stops; from 3.14 on the
// request never returns (the thread hangs there). Either way the thread stops
// in the request and touches nothing more.
void take_lock_back(PyThreadState* thread) {
  unless_ended([thread] { PyEval_RestoreThread(thread); });
}

PyGILState_STATE ensure_lock() {
  PyGILState_STATE state = PyGILState_UNLOCKED;
  unless_ended([&state] { state = PyGILState_Ensure(); });
  return state;
}

void begin_exit() { g_exit_begun.store(true, std::memory_order_release); }

bool exit_begun() { return g_exit_begun.load(std::memory_order_acquire); }

double exit_wait_seconds() {
  const char* text = std::getenv("VELO_EXIT_WAIT_SECONDS");
  if (!text || !*text) return kExitWaitSeconds;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  return *end == '\0' && seconds >= 0 && seconds <= kLongestExitWait ? seconds : kExitWaitSeconds;
}

std::chrono::steady_clock::time_point exit_deadline() {
  using std::chrono::steady_clock;
  PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (PyObject* stored = shared ? PyDict_GetItemString(shared, kDeadlineKey) : nullptr) {
    const long long ticks = PyLong_AsLongLong(stored);
    if (!PyErr_Occurred()) return steady_clock::time_point(steady_clock::duration(ticks));
    PyErr_Clear();
  }
  const auto deadline =
      steady_clock::now() +
      std::chrono::duration_cast<steady_clock::duration>(std::chrono::duration<double>(exit_wait_seconds()));
  PyObject* ticks = PyLong_FromLongLong(static_cast<long long>(deadline.time_since_epoch().count()));
  if (!ticks || !shared || PyDict_SetItemString(shared, kDeadlineKey, ticks) < 0) PyErr_Clear();
  Py_XDECREF(ticks);
  return deadline;
}

}  // namespace velobind
