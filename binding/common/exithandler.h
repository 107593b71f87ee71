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
//     not freed). The native part of a Release at exit runs on a thread of its own, which
//     is what bounds the wait for it: one that gets no thread is not begun, as at the
//     deadline (waiting for it on the exit's thread would have no bound). A handler that
//     gives up says on standard error what it left, and why: its waiting ran out, no
//     thread could be started, or the bound was spent before it began (or is 0); each
//     object or Release left is named in one line only. A thread
//     that gave up the lock and wants it back once the interpreter finishes stops where
//     it stands (interpreterexit.h);
//   - once any module's handler has begun, every wait ends at the exit's deadline: a
//     Release, on any thread (a __del__ that a handler's drops run, an exit function, a
//     daemon thread), goes the handler's bounded way (release_at_exit), and a Join waits
//     no longer (apiclass.h). The waits sleep on a condition that each Release's end tells;
//   - in a process forked from the one that made them, API objects are the parent's:
//     their threads are not there. A call on one raises RuntimeError (apiclass.h), and
//     the exit handler passes them over; the child's own objects work as usual. A child
//     forked while the exit runs is not exiting, unless the exit's own thread forked it.
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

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
  // Past the deadline it begins nothing; a Release that does not end by then, or
  // that gets no thread, is left as it stands. Either way it says so on standard
  // error, unless a line has named the object already.
  static void release_at_exit(const typename Apis::ApiArgument& api, const ExitUnderWay& exit) {
    LiveApi& live = *api.live();
    if (Clock::now() >= exit.deadline) {
      if (take_name(live))
        PySys_WriteStderr("%s: at exit, the exit's bound of %g s was spent before a Release began; left as it "
                          "stands: its API object\n",
                          Traits::kApiClass, exit_wait_seconds());
      return;
    }
    const Outcome outcome = release_within(api.live(), exit.deadline);
    if (outcome != Outcome::no_thread) api.detach();
    if (outcome == Outcome::left && take_name(live))
      PySys_WriteStderr("%s: at exit, a Release did not end within the exit's bound of %g s (is a callback still "
                        "running?); left as it stands: its API object\n",
                        Traits::kApiClass, exit_wait_seconds());
    if (outcome == Outcome::no_thread && take_name(live))
      PySys_WriteStderr("%s: at exit, %s, as at the end of the exit's bound of %g s; left as it stands: its API "
                        "object\n",
                        Traits::kApiClass, kNoThread, exit_wait_seconds());
  }

 private:
  // How a Release at exit went: it ended, it was left at the deadline, or it did
  // not begin, as no thread could be started for it.
  enum class Outcome { ended, left, no_thread };
  static constexpr const char* kNoThread =
      "no thread could be started for a Release (the process is at its limit of threads or of memory)";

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
  // Begins the Release of an API object at exit (lock held): its native part on
  // a thread of its own, which nothing waits for without a bound. Nothing is
  // begun without a thread (or the memory to hand it the object): false, and the
  // object stays live. The lock is held from the thread's start until no call
  // can begin, so the thread may count the Release out at once.
  static bool begin_in_background(const std::shared_ptr<LiveApi>& live) {
    auto* handed = new (std::nothrow) std::shared_ptr<LiveApi>(live);
    if (!handed) return false;
    Apis::count_under_way(*live);
    VeloBase::plat::ThreadHandle thread = 0;
    if (!VeloBase::plat::thread_create(release_in_background, handed, thread)) {
      Apis::count_out(*live, false);
      delete handed;
      return false;
    }
    VeloBase::plat::thread_detach(thread);
    Apis::live_apis().erase(live->api);
    return true;
  }
  // Releases an API object at exit (lock held): begun in the background, waited
  // for without the lock until the deadline; its callback objects are dropped
  // only once it has ended (a callback still running is inside one).
  static Outcome release_within(const std::shared_ptr<LiveApi>& live, Clock::time_point deadline) {
    if (!begin_in_background(live)) return Outcome::no_thread;
    bool ended;
    {
      LockRelease unlocked;
      ended = wait_until(deadline, [&] { return live->released.load(std::memory_order_acquire); });
    }
    if (!ended) return Outcome::left;
    Apis::drop_callbacks(*live);
    return Outcome::ended;
  }
  // Whether no line has named the object yet; it is named from now on (lock held).
  static bool take_name(LiveApi& live) { return !std::exchange(live.named, true); }
  // The API object of this process made first of those still live, or null.
  static std::shared_ptr<LiveApi> next_live() {
    std::shared_ptr<LiveApi> first;
    for (const auto& [api, live] : Apis::live_apis())
      if (!live->parents && (!first || live->made < first->made)) first = live;
    return first;
  }
  // What a handler that gives up leaves, which no line has named yet (lock held):
  // its API objects not released, the Releases under way; all named from now on.
  // Written into `text` (no memory is taken: the exit may be short of it); empty
  // when every one was named before.
  static void left_behind(char (&text)[128]) {
    int objects = 0;
    for (const auto& [api, live] : Apis::live_apis()) objects += !live->parents && take_name(*live);
    int releases = 0;
    {
      const std::lock_guard<std::mutex> guard(Apis::releases_->mutex);
      for (LiveApi* live = Apis::releases_->under_way; live; live = live->next_under_way)
        releases += take_name(*live);
    }
    int length = 0;
    text[0] = '\0';
    if (objects)
      length = std::snprintf(text, sizeof text, "%d %s not released", objects,
                             objects == 1 ? "API object" : "API objects");
    if (releases)
      std::snprintf(text + length, sizeof text - length, "%s%d %s", length ? ", " : "", releases,
                    releases == 1 ? "Release under way" : "Releases under way");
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
  // passed, nor once a Release could get no thread (as if the deadline had
  // passed then), says on standard error what it left and why, and returns.
  // A Release at exit that gave up names its object itself: each one left is
  // named in one line. Objects of a parent process are passed over.
  static PyObject* release_all(PyObject*, PyObject*) {
    begin_exit();
    const auto deadline = exit_deadline();
    const bool spent_before = Clock::now() >= deadline;  // in another module's handler, say
    Outcome outcome = Outcome::ended;
    std::shared_ptr<LiveApi> live;
    while (outcome == Outcome::ended && (live = next_live()))
      outcome = Clock::now() >= deadline ? Outcome::left : release_within(live, deadline);
    if (outcome == Outcome::ended) {
      LockRelease unlocked;
      if (!wait_until(deadline, [] { return !Apis::releases_->under_way; })) outcome = Outcome::left;
    }
    if (outcome == Outcome::ended) Py_RETURN_NONE;
    char left[128];
    left_behind(left);
    if (!left[0]) Py_RETURN_NONE;
    const double bound = exit_wait_seconds();
    if (bound == 0)
      PySys_WriteStderr("%s: at exit, the exit's bound of 0 s lets the handler wait for nothing; left as they "
                        "stand: %s\n",
                        Traits::kApiClass, left);
    else if (spent_before)
      PySys_WriteStderr("%s: at exit, the exit's bound of %g s was spent before this module's handler began; "
                        "left as they stand: %s\n",
                        Traits::kApiClass, bound, left);
    else if (outcome == Outcome::no_thread)
      PySys_WriteStderr("%s: at exit, %s, as at the end of the exit's bound of %g s; left as they stand: %s\n",
                        Traits::kApiClass, kNoThread, bound, left);
    else
      PySys_WriteStderr("%s: at exit, the Releases did not end within the exit's bound of %g s (is a callback "
                        "still running?); left as they stand: %s\n",
                        Traits::kApiClass, bound, left);
    Py_RETURN_NONE;
  }
  static inline PyMethodDef release_all_definition = {"_release_apis", release_all, METH_NOARGS, nullptr};

  // Runs in a forked child: every API object alive is its parent's, whose threads
  // the child does not have, and no Release is under way in the child. A child
  // that the exit forked (on its thread: from an exit function, or a __del__ that
  // a handler's drops ran) goes on with that exit; any other is not exiting.
  static PyObject* forked(PyObject*, PyObject*) {
    for (auto& [api, live] : Apis::live_apis()) live->parents = true;
    Apis::releases_ = new typename Apis::Releases;
    const auto exit = exit_under_way();
    if (!exit || !exit->on_exit_thread) forget_exit();
    Py_RETURN_NONE;
  }
  static inline PyMethodDef forked_definition = {"_forked_child", forked, METH_NOARGS, nullptr};
};

}  // namespace velobind
