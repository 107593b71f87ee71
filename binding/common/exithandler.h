#pragma once
// The exit handler and the fork hook of a module's API objects, as templates over
// the module's traits (apiclass.h); the module's factory installs both, once
// (ApiObjects::prepare_factory).
//
//   - at the interpreter's exit (before it begins to finish) the module's exit handler
//     stops every API thread from calling into Python again and refuses new API objects
//     from then on; it releases each API object still alive, once, and waits for the
//     Releases begun on other threads, all within the exit's one deadline, which the
//     modules' handlers share (exit_deadline, interpreterexit.h): no callback is left
//     running when the interpreter finishes, unless a Release did not end by the
//     deadline, which is then left as it stands (its object is not freed) with a line on
//     standard error. A thread that gave up the lock and wants it back once the
//     interpreter finishes stops where it stands (interpreterexit.h);
//   - in a process forked from the one that made them, API objects are the parent's:
//     their threads are not there. A call on one raises RuntimeError (apiclass.h), and
//     the exit handler passes them over; the child's own objects work as usual.
#include <chrono>
#include <memory>

#include "binding/common/interpreterexit.h"
#include "binding/common/lockrelease.h"
#include "platform/thread.h"

namespace velobind {

template <class Traits>
class ApiObjects;

// Registers the function with atexit, and `forked` to run in a forked child
// (os.register_at_fork), once; false with an error.
bool call_at_exit(PyMethodDef* definition, PyMethodDef* forked, bool* registered);

// Raises the RuntimeError of a factory called once the exit has begun; null.
PyObject* refuse_after_exit(const char* api_class);

template <class Traits>
class ExitHandler {
 public:
  // Registers the exit handler and the fork hook, once; false with an error.
  static bool install() {
    static bool registered = false;
    return call_at_exit(&release_all_definition, &forked_definition, &registered);
  }

 private:
  using Apis = ApiObjects<Traits>;
  using LiveApi = typename Apis::LiveApi;

  // Thread body of a Release begun by the exit handler, which waits for it with a bound.
  static void* release_in_background(void* arg) {
    const std::unique_ptr<std::shared_ptr<LiveApi>> live(static_cast<std::shared_ptr<LiveApi>*>(arg));
    Apis::release_native(**live);
    return nullptr;
  }
  // Waits (lock not held) until the condition holds or the deadline has passed;
  // whether it holds.
  template <class Condition>
  static bool wait_until(std::chrono::steady_clock::time_point deadline, Condition condition) {
    while (!condition() && std::chrono::steady_clock::now() < deadline) VeloBase::plat::sleep_ms(1);
    return condition();
  }
  // The API object of this process made first of those still live, or null.
  static std::shared_ptr<LiveApi> next_live() {
    std::shared_ptr<LiveApi> first;
    for (const auto& [api, live] : Apis::live_apis())
      if (!live->parents && (!first || live->made < first->made)) first = live;
    return first;
  }

  // The exit handler. From its start no API thread calls into Python any more
  // and the factory refuses. It releases each API object of this process still
  // live when it reaches it, in the order they were made (dropping a callback
  // object may run Python code that releases others, or a daemon thread may:
  // those are not released again), each on a thread of its own while it waits,
  // without the lock; then it waits for
  // the Releases begun on other threads, so that no callback is left running when
  // the interpreter finishes. All of it within the exit's deadline: a Release
  // that has not ended by then is left as it stands, its object and callback
  // objects not freed; the handler begins no Release once the deadline has
  // passed, says so on standard error and returns. Objects of a parent process
  // are passed over.
  static PyObject* release_all(PyObject*, PyObject*) {
    begin_exit();
    const auto deadline = exit_deadline();
    bool ended = true;
    std::shared_ptr<LiveApi> live;
    while (ended && (live = next_live())) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ended = false;  // the bound is spent (in another module's handler, say)
        break;
      }
      Apis::begin_release(*live);
      VeloBase::plat::ThreadHandle thread = 0;
      auto* handed = new std::shared_ptr<LiveApi>(live);
      LockRelease unlocked;
      if (VeloBase::plat::thread_create(release_in_background, handed, thread)) {
        VeloBase::plat::thread_detach(thread);
      } else {
        delete handed;
        Apis::release_native(*live);  // no thread to spare: here, without bound
      }
      ended = wait_until(deadline, [&] { return live->released.load(std::memory_order_acquire); });
      unlocked.end();
      if (ended) Apis::drop_callbacks(*live);
    }
    if (ended) {
      LockRelease unlocked;
      ended = wait_until(deadline, [] { return Apis::releasing_.load(std::memory_order_acquire) == 0; });
    }
    if (!ended)
      PySys_WriteStderr("%s: at exit, the Releases did not end within the exit's bound of %g s (is a callback "
                        "still running?); the interpreter finishes without them\n",
                        Traits::kApiClass, exit_wait_seconds());
    Py_RETURN_NONE;
  }
  static inline PyMethodDef release_all_definition = {"_release_apis", release_all, METH_NOARGS, nullptr};

  // Runs in a forked child: every API object alive is its parent's, whose threads
  // the child does not have, and no Release is under way in the child.
  static PyObject* forked(PyObject*, PyObject*) {
    for (auto& [api, live] : Apis::live_apis()) live->parents = true;
    Apis::releasing_.store(0, std::memory_order_release);
    Py_RETURN_NONE;
  }
  static inline PyMethodDef forked_definition = {"_forked_child", forked, METH_NOARGS, nullptr};
};

}  // namespace velobind
