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
//     deadline, which is then left as it stands (its object and its callback objects are
//     not freed). A handler that gives up says on standard error what it left, and why:
//     its waiting ran out, or the bound was spent before it began (or is 0). A thread
//     that gave up the lock and wants it back once the interpreter finishes stops where
//     it stands (interpreterexit.h);
//   - once any module's handler has begun, every wait ends at the exit's deadline: a
//     Release, on any thread (a __del__ that a handler's drops run, an exit function, a
//     daemon thread), goes the handler's bounded way (release_at_exit), and a Join waits
//     no longer (apiclass.h). The waits sleep on a condition that each Release's end tells;
//   - in a process forked from the one that made them, API objects are the parent's:
//     their threads are not there. A call on one raises RuntimeError (apiclass.h), and
//     the exit handler passes them over; the child's own objects work as usual.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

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
  using Apis = ApiObjects<Traits>;
  using LiveApi = typename Apis::LiveApi;
  using Clock = std::chrono::steady_clock;

 public:
  // Registers the exit handler and the fork hook, once; false with an error.
  static bool install() {
    static bool registered = false;
    return call_at_exit(&release_all_definition, &forked_definition, &registered);
  }

  // Body of Release once the exit has begun (lock held): the handler's bounded way.
  // Past the deadline it begins nothing; a Release that does not end by then is left
  // as it stands. Either way it says so on standard error.
  static void release_at_exit(const typename Apis::ApiArgument& api, const ExitUnderWay& exit) {
    if (std::chrono::steady_clock::now() >= exit.deadline) {
      PySys_WriteStderr("%s: at exit, the exit's bound of %g s was spent before a Release began; left as it "
                        "stands: its API object\n",
                        Traits::kApiClass, exit_wait_seconds());
      return;
    }
    api.detach();
    if (!release_within(api.live(), exit.deadline))
      PySys_WriteStderr("%s: at exit, a Release did not end within the exit's bound of %g s (is a callback still "
                        "running?); left as it stands: its API object\n",
                        Traits::kApiClass, exit_wait_seconds());
  }

 private:
  // Thread body of a Release begun at exit, which is waited for with a bound.
  static void* release_in_background(void* arg) {
    const std::unique_ptr<std::shared_ptr<LiveApi>> live(static_cast<std::shared_ptr<LiveApi>*>(arg));
    Apis::release_native(**live);
    return nullptr;
  }
  // Sleeps (lock not held) until the condition holds, which each Release's end
  // tells, or the deadline has passed; whether it holds. The condition reads
  // what the Releases' mutex guards.
  template <class Condition>
  static bool wait_until(Clock::time_point deadline, Condition condition) {
    auto& releases = *Apis::releases_;
    std::unique_lock<std::mutex> guard(releases.mutex);
    return releases.ended.wait_until(guard, deadline, condition);
  }
  // Releases an API object at exit (lock held): its native part on a thread of its
  // own, waited for without the lock until the deadline; its callback objects are
  // dropped only once it has ended (a callback still running is inside one).
  // Whether it ended.
  static bool release_within(const std::shared_ptr<LiveApi>& live, Clock::time_point deadline) {
    Apis::begin_release(*live);
    bool ended;
    {
      LockRelease unlocked;
      VeloBase::plat::ThreadHandle thread = 0;
      auto* handed = new std::shared_ptr<LiveApi>(live);
      if (VeloBase::plat::thread_create(release_in_background, handed, thread)) {
        VeloBase::plat::thread_detach(thread);
      } else {
        delete handed;
        Apis::release_native(*live);  // no thread to spare: here, without bound
      }
      ended = wait_until(deadline, [&] { return live->released.load(std::memory_order_acquire); });
    }
    if (ended) Apis::drop_callbacks(*live);
    return ended;
  }
  // The API object of this process made first of those still live, or null.
  static std::shared_ptr<LiveApi> next_live() {
    std::shared_ptr<LiveApi> first;
    for (const auto& [api, live] : Apis::live_apis())
      if (!live->parents && (!first || live->made < first->made)) first = live;
    return first;
  }
  // What a handler that gives up leaves (lock held): its API objects not released,
  // the Releases under way.
  static std::string left_behind() {
    int objects = 0;
    for (const auto& [api, live] : Apis::live_apis()) objects += live->parents ? 0 : 1;
    int releases;
    {
      const std::lock_guard<std::mutex> guard(Apis::releases_->mutex);
      releases = Apis::releases_->under_way;
    }
    std::string text;
    if (objects)
      text += std::to_string(objects) + (objects == 1 ? " API object" : " API objects") + " not released";
    if (releases)
      text += (text.empty() ? "" : ", ") + std::to_string(releases) +
              (releases == 1 ? " Release under way" : " Releases under way");
    return text;
  }

  // The exit handler. From its start no API thread calls into Python any more
  // and the factory refuses. It releases each API object of this process still
  // live when it reaches it, in the order they were made (dropping a callback
  // object may run Python code that releases others, or a daemon thread may:
  // those are not released again), each the bounded way; then it waits for the
  // Releases begun on other threads, so that no callback is left running when
  // the interpreter finishes. All of it within the exit's deadline: a Release
  // that has not ended by then is left as it stands, its object and callback
  // objects not freed; the handler begins no Release once the deadline has
  // passed, says on standard error what it left and returns. Objects of a
  // parent process are passed over.
  static PyObject* release_all(PyObject*, PyObject*) {
    begin_exit();
    const auto deadline = exit_deadline();
    const bool spent_before = Clock::now() >= deadline;  // in another module's handler, say
    bool ended = true;
    std::shared_ptr<LiveApi> live;
    while (ended && (live = next_live())) {
      if (Clock::now() >= deadline) {
        ended = false;
        break;
      }
      ended = release_within(live, deadline);
    }
    if (ended) {
      LockRelease unlocked;
      ended = wait_until(deadline, [] { return Apis::releases_->under_way == 0; });
    }
    if (ended) Py_RETURN_NONE;
    const std::string left = left_behind();
    const double bound = exit_wait_seconds();
    if (bound == 0)
      PySys_WriteStderr("%s: at exit, the exit's bound of 0 s lets the handler wait for nothing; left as they "
                        "stand: %s\n",
                        Traits::kApiClass, left.c_str());
    else if (spent_before)
      PySys_WriteStderr("%s: at exit, the exit's bound of %g s was spent before this module's handler began; "
                        "left as they stand: %s\n",
                        Traits::kApiClass, bound, left.c_str());
    else
      PySys_WriteStderr("%s: at exit, the Releases did not end within the exit's bound of %g s (is a callback "
                        "still running?); left as they stand: %s\n",
                        Traits::kApiClass, bound, left.c_str());
    Py_RETURN_NONE;
  }
  static inline PyMethodDef release_all_definition = {"_release_apis", release_all, METH_NOARGS, nullptr};

  // Runs in a forked child: every API object alive is its parent's, whose threads
  // the child does not have, and no Release is under way in the child.
  static PyObject* forked(PyObject*, PyObject*) {
    for (auto& [api, live] : Apis::live_apis()) live->parents = true;
    Apis::releases_ = new typename Apis::Releases;
    Py_RETURN_NONE;
  }
  static inline PyMethodDef forked_definition = {"_forked_child", forked, METH_NOARGS, nullptr};
};

}  // namespace velobind
