#include "binding/common/interpreterexit.h"

#include <atomic>
#include <cstdlib>

#include "platform/thread.h"

namespace velobind {
namespace {

std::atomic<bool> g_exit_begun{false};
// The thread that began the exit: the one that runs the exit functions and then
// finishes the interpreter (0 before the exit).
std::atomic<unsigned long> g_exit_thread{0};
// The exit's deadline as this module set it, for when the interpreter's
// dictionary could not take it (short of memory at exit).
bool g_deadline_set = false;
std::chrono::steady_clock::time_point g_deadline;

constexpr double kExitWaitSeconds = 30;
constexpr double kLongestExitWait = 24 * 3600;  // what a setting may ask for
// The key of the deadline in the interpreter's dictionary.
constexpr const char kDeadlineKey[] = "velogate.exit_deadline";

}  // namespace

void stop_for_exit() {
  for (;;) VeloBase::plat::sleep_ms(1000);
}

// What a finishing interpreter does to a thread that asks for its lock, in the
// lock request itself, differs between versions: CPython 3.11, 3.12 and 3.13
// end the thread with a forced unwind (pthread_exit), which unless_ended
// stops; from 3.14 on the request never returns (the thread hangs there). And
// a request that comes once the interpreter is gone reads what is no more (3.13
// and before). So a thread other than the exit's that finds the interpreter
// finishing stops before it asks, the same on every version; one that asks
// just before the interpreter begins to finish stops inside the request, in
// either of the interpreter's ways. The exit's thread takes its lock as ever.
namespace {

void stop_when_left_behind() {
  const unsigned long exit_thread = g_exit_thread.load(std::memory_order_acquire);
  if (exit_thread == 0 || PyThread_get_thread_ident() == exit_thread) return;
  if (!Py_IsInitialized() || interpreter_finishing()) stop_for_exit();
}

}  // namespace

void take_lock_back(PyThreadState* thread) {
  stop_when_left_behind();
  unless_ended([thread] { PyEval_RestoreThread(thread); });
}

PyGILState_STATE ensure_lock() {
  stop_when_left_behind();
  PyGILState_STATE state = PyGILState_UNLOCKED;
  unless_ended([&state] { state = PyGILState_Ensure(); });
  return state;
}

void begin_exit() {
  g_exit_thread.store(PyThread_get_thread_ident(), std::memory_order_release);
  g_exit_begun.store(true, std::memory_order_release);
}

bool exit_begun() { return g_exit_begun.load(std::memory_order_acquire); }

void forget_exit() {
  g_exit_begun.store(false, std::memory_order_release);
  g_exit_thread.store(0, std::memory_order_release);
  g_deadline_set = false;
  PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (shared && PyDict_GetItemString(shared, kDeadlineKey) && PyDict_DelItemString(shared, kDeadlineKey) < 0)
    PyErr_Clear();
}

namespace {

// The setting of the exit's bound, or null when it is not set.
const char* exit_setting() {
  const char* text = std::getenv("VELO_EXIT_WAIT_SECONDS");
  return text && *text ? text : nullptr;
}

// Whether the setting gives a usable bound (into *seconds).
bool read_exit_setting(const char* text, double* seconds) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value >= 0 && value <= kLongestExitWait)) return false;
  *seconds = value;
  return true;
}

}  // namespace

double exit_wait_seconds() {
  double seconds = kExitWaitSeconds;
  if (const char* text = exit_setting()) read_exit_setting(text, &seconds);
  return seconds;
}

std::chrono::steady_clock::time_point exit_deadline() {
  using std::chrono::steady_clock;
  if (const auto under_way = exit_under_way()) return under_way->deadline;
  double seconds = kExitWaitSeconds;
  if (const char* text = exit_setting(); text && !read_exit_setting(text, &seconds))
    PySys_WriteStderr("VELO_EXIT_WAIT_SECONDS=%.100s is no number of seconds from 0 to %g: the exit's bound "
                      "is %g s\n",
                      text, kLongestExitWait, seconds);
  const auto deadline =
      steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(std::chrono::duration<double>(seconds));
  // The deadline and the thread that runs the exit, for every module.
  PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
  PyObject* entry = Py_BuildValue("(Lk)", static_cast<long long>(deadline.time_since_epoch().count()),
                                  PyThread_get_thread_ident());
  if (!entry || !shared || PyDict_SetItemString(shared, kDeadlineKey, entry) < 0) PyErr_Clear();
  Py_XDECREF(entry);
  g_deadline_set = true;
  g_deadline = deadline;
  return deadline;
}

std::optional<ExitUnderWay> exit_under_way() {
  using std::chrono::steady_clock;
  PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
  PyObject* entry = shared ? PyDict_GetItemString(shared, kDeadlineKey) : nullptr;
  long long ticks = 0;
  unsigned long thread = 0;
  if (!entry || !PyArg_ParseTuple(entry, "Lk", &ticks, &thread)) {
    PyErr_Clear();
    if (!g_deadline_set) return std::nullopt;
    return ExitUnderWay{g_deadline, g_exit_thread.load(std::memory_order_acquire) == PyThread_get_thread_ident()};
  }
  return ExitUnderWay{steady_clock::time_point(steady_clock::duration(ticks)), thread == PyThread_get_thread_ident()};
}

}  // namespace velobind
