// Module functions of the API class CVeloZephTraderApi, in table order: the
// factory, GetApiVersion, the 75 operations in slot order, _swigregister.
//
// Each converts its arguments with the interpreter lock held and releases the
// lock exactly around the call into the API. The binding keeps a record of
// every API object the factory made and has not released:
//   - a call with an object released (or never made here) raises ReferenceError;
//   - RegisterSpi keeps the callback objects registered (the pointer object
//     and its Python instance) alive until Release, so that the API thread
//     never calls a collected callback object; a replaced one is kept too, as
//     the API thread may be about to call it;
//   - Release waits until the calls in progress on other threads have left the
//     API, then releases it; from inside a callback of an API it raises
//     RuntimeError, and Join returns -1 there, instead of waiting for the
//     thread they run on;
//   - at the interpreter's exit the API objects still alive are released
//     before their threads could enter a finishing interpreter.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "binding/common/textconv.h"
#include "binding/ordergate/arguments.h"
#include "binding/ordergate/callbacks.h"
#include "binding/ordergate/parts.h"
#include "platform/thread.h"

namespace ordergate {

using namespace ZIVOZUVUVERU;

namespace {

constexpr const char* kApiType = "ZIVOZUVUVERU::CVeloZephTraderApi *";

// An API object made by the factory and not yet released.
struct LiveApi {
  explicit LiveApi(CVeloZephTraderApi* a) : api(a) {}
  CVeloZephTraderApi* api;
  std::atomic<int> calls{0};       // calls inside the API (Join aside)
  std::vector<PyObject*> kept;     // registered callback objects (strong references)
  std::vector<const void*> spis;   // their native objects
};

// Touched only with the interpreter lock held.
std::unordered_map<CVeloZephTraderApi*, std::shared_ptr<LiveApi>>& live_apis() {
  static auto* apis = new std::unordered_map<CVeloZephTraderApi*, std::shared_ptr<LiveApi>>;
  return *apis;
}

// Argument 1 of an operation: a live API object.
class ApiArgument {
 public:
  bool find(PyObject* obj, const char* function) {
    void* native = nullptr;
    const velobind::PtrResult r =
        velobind::convert_pointer(obj, &native, trader_api_type.get(), velobind::kPtrNoNone);
    if (r == velobind::PtrResult::mismatch) {
      velobind::raise_argument_error(velobind::Conv::type_error, function, 1, kApiType);
      return false;
    }
    const auto& apis = live_apis();
    const auto it = r == velobind::PtrResult::ok ? apis.find(static_cast<CVeloZephTraderApi*>(native))
                                                 : apis.end();
    if (it == apis.end()) {
      PyErr_Format(PyExc_ReferenceError,
                   "in method '%s', argument 1 of type '%s': the API object was released",
                   function, kApiType);
      return false;
    }
    live_ = it->second;
    return true;
  }
  // Whether the object is still live after Python code may have run since find().
  bool check(const char* function) const {
    const auto it = live_apis().find(live_->api);
    if (it != live_apis().end() && it->second == live_) return true;
    PyErr_Format(PyExc_ReferenceError,
                 "in method '%s', argument 1 of type '%s': the API object was released",
                 function, kApiType);
    return false;
  }
  CVeloZephTraderApi* get() const { return live_->api; }
  const std::shared_ptr<LiveApi>& live() const { return live_; }

 private:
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

// Releases an API object (interpreter lock held on entry and on return).
void release_api(const std::shared_ptr<LiveApi>& live) {
  live_apis().erase(live->api);  // no call starts any more
  PyThreadState* thread = PyEval_SaveThread();
  while (live->calls.load(std::memory_order_acquire) != 0) VeloBase::plat::sleep_ms(1);
  live->api->Release();  // its threads are joined: no callback runs after this
  PyEval_RestoreThread(thread);
  std::vector<PyObject*> kept;
  kept.swap(live->kept);
  live->spis.clear();
  for (PyObject* obj : kept) Py_DECREF(obj);
}

PyObject* release_all(PyObject*, PyObject*) {
  std::vector<std::shared_ptr<LiveApi>> all;
  for (const auto& [api, live] : live_apis()) all.push_back(live);
  for (const auto& live : all) release_api(live);
  Py_RETURN_NONE;
}

PyMethodDef release_all_definition = {"_release_order_entry_apis", release_all, METH_NOARGS,
                                      nullptr};

// Registers release_all with atexit, once.
bool release_at_exit() {
  static bool registered = false;
  if (registered) return true;
  PyObject* atexit = PyImport_ImportModule("atexit");
  PyObject* function = atexit ? PyCFunction_New(&release_all_definition, nullptr) : nullptr;
  PyObject* result =
      function ? PyObject_CallMethod(atexit, "register", "O", function) : nullptr;
  Py_XDECREF(result);
  Py_XDECREF(function);
  Py_XDECREF(atexit);
  registered = result != nullptr;
  return registered;
}

// Body of CVeloZephTraderApi_<operation>: the API object, then the operation's arguments.
template <class R, class... A, std::size_t... I>
PyObject* call_operation(const char* function, R (CVeloZephTraderApi::*operation)(A...),
                         PyObject* args, std::index_sequence<I...>) {
  PyObject* objs[1 + sizeof...(A)];
  if (!unpack_objects(args, function, objs)) return nullptr;
  ApiArgument api;
  if (!api.find(objs[0], function)) return nullptr;
  std::tuple<Arg<A>...> held;
  if (!convert_arguments(held, objs, function, false, std::index_sequence<I...>())) return nullptr;
  if (!(recheck_argument(std::get<I>(held)) && ...) || !api.check(function)) return nullptr;
  (pin_argument(std::get<I>(held)), ...);
  CallInProgress call(api.live());
  PyThreadState* thread = PyEval_SaveThread();
  if constexpr (std::is_void_v<R>) {
    (api.get()->*operation)(std::get<I>(held).get()...);
    (unpin_argument(std::get<I>(held)), ...);
    PyEval_RestoreThread(thread);
    Py_RETURN_NONE;
  } else {
    const R result = (api.get()->*operation)(std::get<I>(held).get()...);
    (unpin_argument(std::get<I>(held)), ...);
    PyEval_RestoreThread(thread);
    return PyLong_FromLong(result);
  }
}

template <class R, class... A>
PyObject* operation_function(const char* function, R (CVeloZephTraderApi::*operation)(A...),
                             PyObject* args) {
  return call_operation(function, operation, args, std::index_sequence_for<A...>());
}

#define VELO_API_FUNCTION(Operation, Flags)                                                   \
  static PyObject* CVeloZephTraderApi_##Operation(PyObject*, PyObject* args) {                \
    return operation_function("CVeloZephTraderApi_" #Operation,                              \
                              &CVeloZephTraderApi::Operation, args);                         \
  }                                                                                           \
  static const velobind::MethodRow CVeloZephTraderApi_##Operation##_row{                      \
      api_class_part(), "CVeloZephTraderApi_" #Operation, CVeloZephTraderApi_##Operation, Flags};
#define VELO_API_REQUEST(Operation, MessageId, WireField, Struct) \
  VELO_API_FUNCTION(Operation, METH_VARARGS)
#define VELO_API_QUERY(E, ...) VELO_API_FUNCTION(ReqQry##E, METH_VARARGS)

const std::vector<std::string> kFactoryPrototypes = {
    std::string(kApiNamespace) + "::CVeloZephTraderApi::CreateZephTraderApi(char const *,bool)",
    std::string(kApiNamespace) + "::CVeloZephTraderApi::CreateZephTraderApi(char const *)",
    std::string(kApiNamespace) + "::CVeloZephTraderApi::CreateZephTraderApi()",
};

}  // namespace

bool callback_registered(const void* spi) {
  for (const auto& [api, live] : live_apis())
    if (std::find(live->spis.begin(), live->spis.end(), spi) != live->spis.end()) return true;
  return false;
}

VELO_MODULE_FUNCTION(api_class_part(), CVeloZephTraderApi_CreateZephTraderApi, METH_VARARGS)
(PyObject*, PyObject* args) {
  constexpr const char* kName = "CVeloZephTraderApi_CreateZephTraderApi";
  PyObject* objs[2] = {nullptr, nullptr};
  const Py_ssize_t count = velobind::unpack_arguments(args, kName, 0, 2, objs);
  velobind::TextArg path;
  const bool path_ok = count < 1 || path.convert(objs[0]) == velobind::Conv::ok;
  const bool flag_ok = count < 2 || PyBool_Check(objs[1]);
  if (count < 0 || !path_ok || !flag_ok) {
    velobind::raise_overload_error(kName, kFactoryPrototypes);
    return nullptr;
  }
  if (!release_at_exit()) return nullptr;
  const char* flow_path = count < 1 ? "" : path.get();
  const bool scramble = count == 2 && objs[1] == Py_True;
  PyThreadState* thread = PyEval_SaveThread();
  CVeloZephTraderApi* api = CVeloZephTraderApi::CreateZephTraderApi(flow_path, scramble);
  PyEval_RestoreThread(thread);
  if (!api) Py_RETURN_NONE;
  live_apis()[api] = std::make_shared<LiveApi>(api);
  PyObject* result = velobind::wrap_pointer(api, trader_api_type.get());
  if (!result) release_api(live_apis()[api]);
  return result;
}

VELO_MODULE_FUNCTION(api_class_part(), CVeloZephTraderApi_GetApiVersion, METH_NOARGS)
(PyObject*, PyObject*) {
  PyThreadState* thread = PyEval_SaveThread();
  const std::string version = velobind::gb2312ToUtf8(CVeloZephTraderApi::GetApiVersion());
  PyEval_RestoreThread(thread);
  return PyUnicode_DecodeUTF8(version.data(), static_cast<Py_ssize_t>(version.size()),
                              "surrogateescape");
}

VELO_MODULE_FUNCTION(api_class_part(), CVeloZephTraderApi_Release, METH_O)
(PyObject*, PyObject* arg) {
  constexpr const char* kName = "CVeloZephTraderApi_Release";
  ApiArgument api;
  if (!api.find(arg, kName)) return nullptr;
  if (in_api_callback()) {
    PyErr_SetString(PyExc_RuntimeError,
                    "CVeloZephTraderApi_Release: not allowed inside a callback, whose thread "
                    "it would wait for");
    return nullptr;
  }
  velobind::detach_pointer(arg);
  release_api(api.live());
  Py_RETURN_NONE;
}

VELO_API_FUNCTION(Init, METH_O)

VELO_MODULE_FUNCTION(api_class_part(), CVeloZephTraderApi_Join, METH_O)
(PyObject*, PyObject* arg) {
  ApiArgument api;
  if (!api.find(arg, "CVeloZephTraderApi_Join")) return nullptr;
  if (in_api_callback()) return PyLong_FromLong(-1);
  // Not counted as a call in progress: it ends with Release.
  PyThreadState* thread = PyEval_SaveThread();
  const int result = api.get()->Join();
  PyEval_RestoreThread(thread);
  return PyLong_FromLong(result);
}

VELO_API_FUNCTION(RegisterFront, METH_VARARGS)
VELO_API_FUNCTION(RegisterNameServer, METH_VARARGS)
VELO_API_FUNCTION(RegisterFensUserInfo, METH_VARARGS)

VELO_MODULE_FUNCTION(api_class_part(), CVeloZephTraderApi_RegisterSpi, METH_VARARGS)
(PyObject*, PyObject* args) {
  constexpr const char* kName = "CVeloZephTraderApi_RegisterSpi";
  PyObject* objs[2];
  if (velobind::unpack_arguments(args, kName, 2, 2, objs) < 0) return nullptr;
  ApiArgument api;
  if (!api.find(objs[0], kName)) return nullptr;
  void* native = nullptr;
  const velobind::PtrResult r = velobind::convert_pointer(objs[1], &native, trader_spi_type.get());
  if (r != velobind::PtrResult::ok) {
    if (r == velobind::PtrResult::detached)
      PyErr_Format(PyExc_ReferenceError,
                   "in method '%s', argument 2 of type '%s': the callback object was deleted",
                   kName, trader_spi_type.get()->display);
    else
      velobind::raise_argument_error(velobind::Conv::type_error, kName, 2,
                                     trader_spi_type.get()->display);
    return nullptr;
  }
  LiveApi& live = *api.live();
  if (native && std::find(live.spis.begin(), live.spis.end(), native) == live.spis.end()) {
    // The pointer object owns the native object; a director's Python object
    // is only borrowed by it: both are kept.
    velobind::FoundPointer pointer(objs[1]);
    live.kept.push_back(Py_NewRef(reinterpret_cast<PyObject*>(pointer.get())));
    if (const auto* director = dynamic_cast<const Director*>(static_cast<CVeloZephTraderSpi*>(native));
        director && director->get_self())
      live.kept.push_back(Py_NewRef(director->get_self()));
    live.spis.push_back(native);
  }
  CallInProgress call(api.live());
  PyThreadState* thread = PyEval_SaveThread();
  api.get()->RegisterSpi(static_cast<CVeloZephTraderSpi*>(native));
  PyEval_RestoreThread(thread);
  Py_RETURN_NONE;
}

VELO_API_FUNCTION(SubscribePrivateTopic, METH_VARARGS)
VELO_API_FUNCTION(SubscribePublicTopic, METH_VARARGS)
VELO_API_FUNCTION(ReqGetConnectionInfo, METH_VARARGS)
VELO_TRADER_REQUESTS(VELO_API_REQUEST, VELO_API_REQUEST)
VELO_QRY_PAIRS(VELO_API_QUERY, VELO_API_QUERY)

#undef VELO_API_FUNCTION
#undef VELO_API_REQUEST
#undef VELO_API_QUERY

VELO_MODULE_FUNCTION(api_class_part(), CVeloZephTraderApi_swigregister, METH_O)
(PyObject*, PyObject* arg) { return velobind::register_class(trader_api_type.get(), arg); }

}  // namespace ordergate
