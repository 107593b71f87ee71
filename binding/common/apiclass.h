#pragma once
// The module functions of a module's API class, as templates over the module's
// traits:
//
//   struct MyTraits {
//     using Api = NS::CMyApi;             // the API class (Release, Join, RegisterSpi)
//     using Spi = NS::CMySpi;             // the callback class
//     using RspInfo = NS::CMyRspInfoField;   // the response info of the answers
//     using Structures = velobind::LendStructures;   // how structures reach callbacks
//     static constexpr const char* kApiClass = "CMyApi";
//     static constexpr const char* kSpiClass = "CMySpi";
//     static velobind::TypeSlot& api_type();   // "<ns>::CMyApi *"
//     static velobind::TypeSlot& spi_type();   // "<ns>::CMySpi *"
//     static VeloBase::ApiLifetime& lifetime(Api* api);  // the API object's Join handshake
//     static constexpr bool kHoldLock = false; // optional: true keeps the lock through
//                                              // call_operation's call into the API
//   };
//
// Each function converts its arguments with the interpreter lock held and releases
// the lock exactly around the call into the API (unless the traits keep it; Join and
// Release always release it, as they wait for the API's threads). An API whose
// operations keep the lock must never wait without bound inside them. ApiObjects<Traits> keeps a record of
// every API object the module's factory made (adopt) and has not released:
//   - a call with an object released (or never made here) raises ReferenceError;
//   - RegisterSpi keeps the callback objects registered (the pointer object and its
//     Python instance) alive until Release, so that the API thread never calls a
//     collected callback object; a replaced one is kept too, as the API thread may be
//     about to call it;
//   - Release waits until the calls in progress on other threads have left the API,
//     then releases it; from inside a callback of an API it raises RuntimeError, and
//     Join returns -1 there, instead of waiting for the thread they run on. Once the
//     exit has begun, Release goes the exit handler's bounded way (exithandler.h) and
//     Join waits no longer than the exit's deadline;
//   - Join enters the API object's handshake (Traits::lifetime) with the lock held, while
//     Release cannot have begun, and waits without the lock on what it took there, which
//     a Release on another thread never frees: a Join is never inside a freed object.
//     It looks at the signals every kJoinSlice: a Python signal handler that raises (Ctrl-C's
//     KeyboardInterrupt) ends the Join with that exception, and the Join leaves the
//     handshake as it goes (signals reach the main thread only);
//   - every entry point checks the object again after a conversion that may have run
//     Python code (a "this" lookup, an __index__) and before it calls into the object;
//   - the exit handler and the fork hook (exithandler.h) release the API objects left at
//     the interpreter's exit, within the exit's one deadline, and mark a forked child's
//     inherited objects as its parent's: a call on one of those raises RuntimeError.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "binding/common/arguments.h"
#include "binding/common/director.h"
#include "binding/common/exithandler.h"
#include "binding/common/interpreterexit.h"
#include "binding/common/lockrelease.h"
#include "binding/common/pyconvert.h"
#include "binding/common/pyobjects.h"
#include "platform/thread.h"
#include "reactor/apilifetime.h"

namespace velobind {

// A callback object argument: the native object behind obj by the pointer rule
// (flags as convert_pointer's); obj is the pointer object that the argument's one
// lookup found, or None, or null for none. A deleted one raises ReferenceError,
// anything else but a callback object TypeError; false then.
bool callback_argument(PyObject* obj, void** native, TypeDescriptor* type, const char* function,
                       int argument, int flags = 0);

// Whether the traits keep the interpreter lock through an operation.
template <class Traits>
constexpr bool holds_lock() {
  if constexpr (requires { Traits::kHoldLock; })
    return Traits::kHoldLock;
  else
    return false;
}

template <class Traits>
class ApiObjects {
 public:
  using Api = typename Traits::Api;
  using Spi = typename Traits::Spi;

  // An API object made by the factory and not yet released.
  struct LiveApi {
    LiveApi(Api* a, std::uint64_t n) : api(a), made(n) {}
    Api* api;
    std::uint64_t made;             // its place in the order the objects were made
    std::atomic<int> calls{0};      // calls inside the API (Join aside)
    std::vector<PyObject*> kept;    // registered callback objects (strong references)
    std::vector<const void*> spis;  // their native objects
    bool parents = false;           // made by the process this one was forked from
    std::atomic<bool> released{false};  // its native Release has ended
    // At exit: named in the line of a Release or a handler that gave up on it
    // (lock held), which no other line names again.
    bool named = false;
    // The Releases under way, linked (guarded by the Releases' mutex).
    LiveApi* next_under_way = nullptr;
    LiveApi* previous_under_way = nullptr;
  };

  // Argument 1 of an operation: a live API object, looked up once.
  class ApiArgument {
   public:
    bool find(PyObject* obj, const char* function) {
      found_.emplace(obj);
      void* native = nullptr;
      const PtrResult r = found_->get() ? convert_pointer(found_->object(), &native, Traits::api_type().get())
                                        : PtrResult::mismatch;
      if (r == PtrResult::mismatch) {
        raise_argument_error(Conv::type_error, function, 1, Traits::api_type().get()->display);
        return false;
      }
      const auto& apis = live_apis();
      const auto it = r == PtrResult::ok ? apis.find(static_cast<Api*>(native)) : apis.end();
      if (it == apis.end()) return released(function);
      if (it->second->parents) return parents(function);
      live_ = it->second;
      return true;
    }
    // Whether the object is still live after Python code may have run since find().
    bool check(const char* function) const {
      const auto it = live_apis().find(live_->api);
      if (it == live_apis().end() || it->second != live_) return released(function);
      return !live_->parents || parents(function);
    }
    Api* get() const { return live_->api; }
    const std::shared_ptr<LiveApi>& live() const { return live_; }
    // The pointer object found no longer refers to the API object (Release).
    void detach() const { detach_pointer(found_->object()); }

   private:
    static bool released(const char* function) {
      PyErr_Format(PyExc_ReferenceError, "in method '%s', argument 1 of type '%s': the API object was released",
                   function, Traits::api_type().get()->display);
      return false;
    }
    static bool parents(const char* function) {
      PyErr_Format(PyExc_RuntimeError,
                   "in method '%s', argument 1 of type '%s': the API object belongs to the parent process "
                   "(it was made before the fork, and its threads are there)",
                   function, Traits::api_type().get()->display);
      return false;
    }
    std::optional<FoundPointer> found_;
    std::shared_ptr<LiveApi> live_;
  };

  // Counts a call into the API for the length of its native part.
  class CallInProgress {
   public:
    explicit CallInProgress(const std::shared_ptr<LiveApi>& live) : live_(live) {
      live_->calls.fetch_add(1, std::memory_order_acq_rel);
    }
    ~CallInProgress() { live_->calls.fetch_sub(1, std::memory_order_acq_rel); }
    CallInProgress(const CallInProgress&) = delete;
    CallInProgress& operator=(const CallInProgress&) = delete;

   private:
    std::shared_ptr<LiveApi> live_;
  };

  // Body of a factory after the API object was made: records it and hands it to
  // Python (None for null). An object made while the exit began is released at once.
  static PyObject* adopt(Api* api) {
    if (!api) Py_RETURN_NONE;
    const auto live = std::make_shared<LiveApi>(api, ++made_);
    live_apis()[api] = live;
    if (exit_begun()) {
      release_api(live);
      return refuse_after_exit(Traits::kApiClass);
    }
    PyObject* result = wrap_pointer(api, Traits::api_type().get());
    if (!result) release_api(live);
    return result;
  }
  // To be called by a factory before it makes an API object: registers the exit
  // handler and the fork hook, once; once the exit has begun, refuses (false with
  // RuntimeError).
  static bool prepare_factory() {
    if (exit_begun()) {
      refuse_after_exit(Traits::kApiClass);
      return false;
    }
    return ExitHandler<Traits>::install();
  }

  // Body of <Api>_<operation>: the API object, then the operation's arguments.
  template <class R, class... A>
  static PyObject* call_operation(const char* function, R (Api::*operation)(A...), PyObject* args) {
    return call_operation(function, operation, args, std::index_sequence_for<A...>());
  }

  // Body of <Api>_Release.
  static PyObject* release(PyObject* arg, const char* function) {
    ApiArgument api;
    if (!api.find(arg, function)) return nullptr;
    if (in_api_callback()) {
      PyErr_Format(PyExc_RuntimeError, "%s: not allowed inside a callback, whose thread it would wait for",
                   function);
      return nullptr;
    }
    // Once the exit has begun, the bounded way (exithandler.h).
    if (const auto exit = exit_under_way()) {
      ExitHandler<Traits>::release_at_exit(api, *exit);
      Py_RETURN_NONE;
    }
    api.detach();
    release_api(api.live());
    Py_RETURN_NONE;
  }

  // Body of <Api>_Join: the API's Join in its two steps. Not counted as a call in progress
  // (it ends with Release): it enters while the lock keeps Release from beginning, and the
  // wait reads nothing of the API object. Once the exit has begun, it waits no longer than
  // the exit's deadline, and not at all on the thread that runs the exit (whose waiting
  // would only hold up the Releases there): -1 then.
  static PyObject* join(PyObject* arg, const char* function) {
    ApiArgument api;
    if (!api.find(arg, function)) return nullptr;
    if (in_api_callback()) return PyLong_FromLong(-1);
    std::optional<ExitUnderWay> exit = exit_under_way();
    if (exit && exit->on_exit_thread) return PyLong_FromLong(-1);
    const VeloBase::ApiLifetime::JoinTicket ticket = Traits::lifetime(api.get()).enter_join();
    int result = 0;
    for (;;) {
      auto slice = kJoinSlice;
      if (exit) {
        const auto left = exit->deadline - std::chrono::steady_clock::now();
        if (left <= left.zero()) return PyLong_FromLong(-1);
        slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(left));
      }
      bool answered;
      {
        LockRelease unlocked;
        answered = ticket.wait_for(slice, &result);
      }
      if (answered) return PyLong_FromLong(result);
      // The ticket is dropped on the way out: nothing waits for it.
      if (PyErr_CheckSignals() < 0) return nullptr;
      if (!exit) exit = exit_under_way();
    }
  }

  // Body of <Api>_RegisterSpi.
  static PyObject* register_spi(PyObject* args, const char* function) {
    PyObject* objs[2];
    if (unpack_arguments(args, function, 2, 2, objs) < 0) return nullptr;
    ApiArgument api;
    if (!api.find(objs[0], function)) return nullptr;
    // The one lookup of the callback object's pointer object, which may run Python
    // code; what follows reads that pointer object alone (None: no callback object).
    const FoundPointer pointer(objs[1]);
    PyObject* callback = objs[1] == Py_None ? Py_None : pointer.object();
    void* native = nullptr;
    if (!callback_argument(callback, &native, Traits::spi_type().get(), function, 2)) return nullptr;
    if (!api.check(function)) return nullptr;
    LiveApi& live = *api.live();
    // One registered before is kept with its Python object: it is there.
    if (native && std::find(live.spis.begin(), live.spis.end(), native) == live.spis.end()) {
      const auto* director = dynamic_cast<const Director*>(static_cast<Spi*>(native));
      if (!check_self_alive(director, function, 2, Traits::spi_type().get()->display)) return nullptr;
      // The pointer object owns the native object; a director's Python object is
      // only borrowed by it: both are kept.
      live.kept.push_back(Py_NewRef(callback));
      if (director && director->get_self()) live.kept.push_back(Py_NewRef(director->get_self()));
      live.spis.push_back(native);
    }
    CallInProgress call(api.live());
    LockRelease unlocked(holds_lock<Traits>());
    api.get()->RegisterSpi(static_cast<Spi*>(native));
    unlocked.end();
    Py_RETURN_NONE;
  }

  // Whether an API object whose Release has not ended has this native callback
  // object registered (lock held): a live one, or one whose Release is under way,
  // whose thread may be inside the object. Such an object is not destroyed.
  static bool callback_registered(const void* spi) {
    const auto has = [spi](const LiveApi& live) {
      return std::find(live.spis.begin(), live.spis.end(), spi) != live.spis.end();
    };
    for (const auto& [api, live] : live_apis())
      if (has(*live)) return true;
    const std::lock_guard<std::mutex> guard(releases_->mutex);
    for (const LiveApi* live = releases_->under_way; live; live = live->next_under_way)
      if (has(*live)) return true;
    return false;
  }

 private:
  friend class ExitHandler<Traits>;

  // Touched only with the interpreter lock held.
  static std::unordered_map<Api*, std::shared_ptr<LiveApi>>& live_apis() {
    static auto* apis = new std::unordered_map<Api*, std::shared_ptr<LiveApi>>;
    return *apis;
  }

  // The Releases begun and not yet through their native part, and the condition that
  // the exit's waits sleep on, told as each native part ends.
  struct Releases {
    std::mutex mutex;
    std::condition_variable ended;
    LiveApi* under_way = nullptr;  // the first of them, or null
  };
  // Never freed: a Release left running at exit may still tell it. A forked child
  // makes its own (exithandler.h): a parent's thread may hold the mutex at the fork.
  static inline Releases* releases_ = new Releases;
  // How many API objects the factory has made (lock held).
  static inline std::uint64_t made_ = 0;
  // How often a Join looks at the signals.
  static constexpr std::chrono::milliseconds kJoinSlice{100};

  // Releases an API object (interpreter lock held on entry and on return).
  static void release_api(const std::shared_ptr<LiveApi>& live) {
    begin_release(*live);
    {
      LockRelease unlocked;
      release_native(*live);
    }
    drop_callbacks(*live);
  }
  // Release's first step (lock held): no call starts any more.
  static void begin_release(LiveApi& live) {
    count_under_way(live);
    live_apis().erase(live.api);
  }
  // Counts a Release under way (as it begins, before its native part can end).
  static void count_under_way(LiveApi& live) {
    Releases& releases = *releases_;
    const std::lock_guard<std::mutex> guard(releases.mutex);
    live.next_under_way = releases.under_way;
    if (releases.under_way) releases.under_way->previous_under_way = &live;
    releases.under_way = &live;
  }
  // Counts it out, as its native part ends or when it could not begin (a
  // Release at exit without a thread): tells the waits.
  static void count_out(LiveApi& live, bool released) {
    Releases& releases = *releases_;
    {
      const std::lock_guard<std::mutex> guard(releases.mutex);
      if (released) live.released.store(true, std::memory_order_release);
      (live.previous_under_way ? live.previous_under_way->next_under_way : releases.under_way) =
          live.next_under_way;
      if (live.next_under_way) live.next_under_way->previous_under_way = live.previous_under_way;
      live.next_under_way = live.previous_under_way = nullptr;
    }
    releases.ended.notify_all();
  }
  // Release's native part (lock not held): waits for the calls in progress, then
  // releases the API object, whose threads are joined: no callback runs after this.
  static void release_native(LiveApi& live) {
    while (live.calls.load(std::memory_order_acquire) != 0) VeloBase::plat::sleep_ms(1);
    live.api->Release();
    // Counted out last: at exit, the waits for this sleep without the lock
    // (exithandler.h).
    count_out(live, true);
  }
  // Release's last step (lock held): drops the callback objects it kept.
  static void drop_callbacks(LiveApi& live) {
    std::vector<PyObject*> kept;
    kept.swap(live.kept);
    live.spis.clear();
    for (PyObject* obj : kept) Py_DECREF(obj);
  }


  template <class R, class... A, std::size_t... I>
  static PyObject* call_operation(const char* function, R (Api::*operation)(A...), PyObject* args,
                                  std::index_sequence<I...>) {
    PyObject* objs[1 + sizeof...(A)];
    if (!unpack_objects(args, function, objs)) return nullptr;
    ApiArgument api;
    if (!api.find(objs[0], function)) return nullptr;
    std::tuple<Arg<A>...> held;
    if (!convert_arguments(held, objs, function, false, std::index_sequence<I...>())) return nullptr;
    if (!(recheck_argument(std::get<I>(held)) && ...) || !api.check(function)) return nullptr;
    (pin_argument(std::get<I>(held)), ...);
    CallInProgress call(api.live());
    LockRelease unlocked(holds_lock<Traits>());
    if constexpr (std::is_void_v<R>) {
      (api.get()->*operation)(std::get<I>(held).get()...);
      (unpin_argument(std::get<I>(held)), ...);
      unlocked.end();
      Py_RETURN_NONE;
    } else {
      const R result = (api.get()->*operation)(std::get<I>(held).get()...);
      (unpin_argument(std::get<I>(held)), ...);
      unlocked.end();
      return PyLong_FromLong(result);
    }
  }
};

}  // namespace velobind
