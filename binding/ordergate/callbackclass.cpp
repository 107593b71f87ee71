// The callback director and the module functions of the callback class
// CVeloZephTraderSpi: one function per callback (with the upcall guard), then
// new_, delete_, disown_, _swigregister and _swiginit. The callbacks come from
// the lists of the API header, so the overrides and the functions follow the
// callback class slot by slot.
#include <array>
#include <tuple>
#include <utility>

#include "binding/common/callbacklock.h"
#include "binding/ordergate/arguments.h"
#include "binding/ordergate/callbacks.h"
#include "binding/ordergate/parts.h"

namespace ordergate {

using namespace ZIVOZUVUVERU;

namespace {

// Set by CallbackFromPython for the callback it is about to call.
thread_local bool t_from_python = false;
// Set by a director whose Python method, called from Python, failed.
thread_local bool t_failed = false;
// Callbacks from an API running on this thread.
thread_local int t_api_callbacks = 0;

// A callback object made for None: the callback class itself, whose callbacks do nothing.
class PlainSpi final : public CVeloZephTraderSpi {};

PyObject* to_python(LentStructures&, int value) { return PyLong_FromLong(value); }
PyObject* to_python(LentStructures&, bool value) { return PyBool_FromLong(value); }
template <class S>
PyObject* to_python(LentStructures& lent, S* structure) {
  return lent.lend(structure);
}

}  // namespace

CallbackFromPython::CallbackFromPython() : saved_(t_from_python) {
  t_from_python = true;
  t_failed = false;
}
CallbackFromPython::~CallbackFromPython() {
  t_from_python = saved_;
  t_failed = false;
}
bool CallbackFromPython::failed() const { return t_failed; }

bool in_api_callback() { return t_api_callbacks > 0; }

Director::~Director() {
  if (!disown_flag_) return;
  PyGILState_STATE state = PyGILState_Ensure();
  Py_DECREF(py_self_);
  PyGILState_Release(state);
}

void Director::disown() {
  if (disown_flag_) return;
  disown_flag_ = true;
  PyGILState_STATE state = PyGILState_Ensure();
  Py_INCREF(py_self_);
  PyGILState_Release(state);
}

bool Director_CVeloZephTraderSpi::get_inner(const char* method) const {
  const auto it = inner_map_.find(method);
  return it != inner_map_.end() && it->second;
}

void Director_CVeloZephTraderSpi::set_inner(const char* method, bool value) {
  inner_map_[method] = value;
}

template <class... A>
void Director_CVeloZephTraderSpi::forward(const char* method, A... args) {
  const bool from_python = t_from_python;
  t_from_python = false;  // callbacks the Python method causes are not its caller's
  // An interpreter that is shutting down runs no more callbacks of an API thread.
  if (!from_python && _Py_IsFinalizing()) {
    t_from_python = from_python;
    return;
  }
  // On the API's thread the lock keeps that thread's Python state between callbacks.
  velobind::CallbackLock lock(!from_python);
  if (!from_python) ++t_api_callbacks;
  bool failed = false;
  PyObject* target = nullptr;  // what a report names: the bound method, or the object
  {
    LentStructures lent;
    std::array<PyObject*, 1 + sizeof...(A)> argv{py_self_, to_python(lent, args)...};
    bool converted = true;
    for (PyObject* arg : argv) converted = converted && arg;
    if (!py_self_) {
      if (!PyErr_Occurred())
        PyErr_SetString(PyExc_RuntimeError,
                        "'self' uninitialized, maybe you forgot to call CVeloZephTraderSpi.__init__.");
      failed = true;
    } else if (!converted) {
      failed = true;
      target = Py_NewRef(py_self_);
    } else {
      PyObject* bound = PyObject_GetAttrString(py_self_, method);
      target = Py_NewRef(bound ? bound : py_self_);
      PyObject* result =
          bound ? PyObject_Vectorcall(bound, argv.data() + 1, sizeof...(A), nullptr) : nullptr;
      Py_XDECREF(bound);
      // The method's return value is dropped.
      if (result)
        Py_DECREF(result);
      else
        failed = PyErr_Occurred() != nullptr;
    }
    for (std::size_t i = argv.size(); i-- > 1;) Py_XDECREF(argv[i]);
    // Leaving the scope detaches every structure lent for this call.
  }
  if (failed && !from_python) {
    // Nothing on the API's thread could handle it: report it and go on.
    PyErr_WriteUnraisable(target);
  }
  Py_XDECREF(target);
  if (!from_python) --t_api_callbacks;
  t_from_python = from_python;
  // Called from Python: the error stays set for the callback class function.
  if (from_python) t_failed = failed;
}

void Director_CVeloZephTraderSpi::OnFrontConnected() { forward("OnFrontConnected"); }

void Director_CVeloZephTraderSpi::OnFrontDisconnected(int nReason) {
  forward("OnFrontDisconnected", nReason);
}

void Director_CVeloZephTraderSpi::OnRspError(CVeloZephRspInfoField* pRspInfo, int nRequestID,
                                             bool bIsLast) {
  forward("OnRspError", pRspInfo, nRequestID, bIsLast);
}

#define VELO_DIRECTOR_RSP(Callback, Struct)                                              \
  void Director_CVeloZephTraderSpi::Callback(Struct* pField, CVeloZephRspInfoField* pRspInfo, \
                                             int nRequestID) {                          \
    forward(#Callback, pField, pRspInfo, nRequestID);                                    \
  }
#define VELO_DIRECTOR_RTN(Callback, Struct)                              \
  void Director_CVeloZephTraderSpi::Callback(Struct* pField) { forward(#Callback, pField); }
VELO_TRADER_CALLBACKS(VELO_DIRECTOR_RSP, VELO_DIRECTOR_RTN)
#undef VELO_DIRECTOR_RSP
#undef VELO_DIRECTOR_RTN

#define VELO_DIRECTOR_QRY(E, ...)                                                               \
  void Director_CVeloZephTraderSpi::OnRspQry##E(CVeloZeph##E##Field* pField,                    \
                                                CVeloZephRspInfoField* pRspInfo, int nRequestID, \
                                                bool bIsLast) {                                 \
    forward("OnRspQry" #E, pField, pRspInfo, nRequestID, bIsLast);                              \
  }
VELO_QRY_PAIRS(VELO_DIRECTOR_QRY, VELO_DIRECTOR_QRY)
#undef VELO_DIRECTOR_QRY

namespace {

constexpr const char* kSpiType = "ZIVOZUVUVERU::CVeloZephTraderSpi *";

// The native callback object behind argument 1 of a callback class function.
CVeloZephTraderSpi* callback_object(PyObject* obj, const char* function) {
  void* native = nullptr;
  const velobind::PtrResult r =
      velobind::convert_pointer(obj, &native, trader_spi_type.get(), velobind::kPtrNoNone);
  if (r == velobind::PtrResult::ok) return static_cast<CVeloZephTraderSpi*>(native);
  if (r == velobind::PtrResult::detached)
    PyErr_Format(PyExc_ReferenceError,
                 "in method '%s', argument 1 of type '%s': the callback object was deleted",
                 function, kSpiType);
  else
    velobind::raise_argument_error(velobind::Conv::type_error, function, 1, kSpiType);
  return nullptr;
}

// Body of CVeloZephTraderSpi_<callback>: the instance, then the callback's
// arguments (a structure may be None).
template <class... A, std::size_t... I>
PyObject* call_callback(const char* function, void (CVeloZephTraderSpi::*callback)(A...),
                        PyObject* args, std::index_sequence<I...>) {
  PyObject* objs[1 + sizeof...(A)];
  if (!unpack_objects(args, function, objs)) return nullptr;
  CVeloZephTraderSpi* spi = callback_object(objs[0], function);
  if (!spi) return nullptr;
  std::tuple<Arg<A>...> held;
  if (!convert_arguments(held, objs, function, true, std::index_sequence<I...>())) return nullptr;
  // Upcall guard: the instance's own director reached the callback class's
  // method, which does nothing; calling the director again would recurse.
  if (const auto* director = dynamic_cast<const Director*>(spi);
      director && director->get_self() == objs[0])
    Py_RETURN_NONE;
  CallbackFromPython scope;
  (spi->*callback)(std::get<I>(held).get()...);
  if (scope.failed()) return nullptr;
  Py_RETURN_NONE;
}

template <class... A>
PyObject* callback_function(const char* function, void (CVeloZephTraderSpi::*callback)(A...),
                            PyObject* args) {
  return call_callback(function, callback, args, std::index_sequence_for<A...>());
}

#define VELO_SPI_FUNCTION(Callback, Flags)                                                         \
  PyObject* CVeloZephTraderSpi_##Callback(PyObject*, PyObject* args) {                             \
    return callback_function("CVeloZephTraderSpi_" #Callback, &CVeloZephTraderSpi::Callback, args); \
  }                                                                                                \
  const velobind::MethodRow CVeloZephTraderSpi_##Callback##_row{                                   \
      callback_class_part(), "CVeloZephTraderSpi_" #Callback, CVeloZephTraderSpi_##Callback, Flags};
#define VELO_SPI_LISTED(Callback, Struct) VELO_SPI_FUNCTION(Callback, METH_VARARGS)
#define VELO_SPI_QUERY(E, ...) VELO_SPI_FUNCTION(OnRspQry##E, METH_VARARGS)

VELO_SPI_FUNCTION(OnFrontConnected, METH_O)
VELO_SPI_FUNCTION(OnFrontDisconnected, METH_VARARGS)
VELO_SPI_FUNCTION(OnRspError, METH_VARARGS)
VELO_TRADER_CALLBACKS(VELO_SPI_LISTED, VELO_SPI_LISTED)
VELO_QRY_PAIRS(VELO_SPI_QUERY, VELO_SPI_QUERY)

#undef VELO_SPI_FUNCTION
#undef VELO_SPI_LISTED
#undef VELO_SPI_QUERY

void destroy_callback_object(void* native) {
  auto* spi = static_cast<CVeloZephTraderSpi*>(native);
  if (auto* director = dynamic_cast<Director*>(spi))
    delete director;
  else
    delete static_cast<PlainSpi*>(spi);
}

}  // namespace

VELO_MODULE_FUNCTION(callback_class_part(), new_CVeloZephTraderSpi, METH_O)
(PyObject*, PyObject* self) {
  PyThreadState* thread = PyEval_SaveThread();
  CVeloZephTraderSpi* spi = self == Py_None
                                ? static_cast<CVeloZephTraderSpi*>(new PlainSpi)
                                : static_cast<CVeloZephTraderSpi*>(new Director_CVeloZephTraderSpi(self));
  PyEval_RestoreThread(thread);
  PyObject* pointer =
      velobind::wrap_pointer(spi, trader_spi_type.get(), velobind::kWrapOwn | velobind::kWrapBare);
  if (!pointer) destroy_callback_object(spi);
  return pointer;
}

VELO_MODULE_FUNCTION(callback_class_part(), delete_CVeloZephTraderSpi, METH_O)
(PyObject*, PyObject* arg) {
  // An API object still calls a registered callback object: it stays.
  void* native = nullptr;
  if (velobind::convert_pointer(arg, &native, trader_spi_type.get()) == velobind::PtrResult::ok &&
      native && callback_registered(native)) {
    PyErr_SetString(PyExc_RuntimeError,
                    "delete_CVeloZephTraderSpi: the callback object is registered with an API "
                    "object that has not been released");
    return nullptr;
  }
  return velobind::delete_native(arg, trader_spi_type.get(), "delete_CVeloZephTraderSpi",
                                 destroy_callback_object);
}

VELO_MODULE_FUNCTION(callback_class_part(), disown_CVeloZephTraderSpi, METH_O)
(PyObject*, PyObject* arg) {
  void* native = nullptr;
  const velobind::PtrResult r = velobind::convert_pointer(arg, &native, trader_spi_type.get());
  if (r == velobind::PtrResult::mismatch) {
    velobind::raise_argument_error(velobind::Conv::type_error, "disown_CVeloZephTraderSpi", 1,
                                   kSpiType);
    return nullptr;
  }
  if (auto* director = dynamic_cast<Director*>(static_cast<CVeloZephTraderSpi*>(native)))
    director->disown();
  Py_RETURN_NONE;
}

VELO_MODULE_FUNCTION(callback_class_part(), CVeloZephTraderSpi_swigregister, METH_O)
(PyObject*, PyObject* arg) { return velobind::register_class(trader_spi_type.get(), arg); }

VELO_MODULE_FUNCTION(callback_class_part(), CVeloZephTraderSpi_swiginit, METH_VARARGS)
(PyObject*, PyObject* args) { return velobind::attach_pointer(args); }

}  // namespace ordergate
