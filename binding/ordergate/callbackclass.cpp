// The callback director and the module functions of the callback class
// CVeloZephTraderSpi: one function per callback (with the upcall guard), then
// new_, delete_, disown_, _swigregister and _swiginit. The callbacks come from
// the lists of the API header, so the overrides and the functions follow the
// callback class slot by slot.
#include "binding/common/callbackclass.h"
#include "binding/common/signatures.h"
#include "binding/ordergate/parts.h"
#include "binding/ordergate/traits.h"

namespace ordergate {

using namespace ZIVOZUVUVERU;

namespace {

// Carries native callbacks to Python: each override passes its own name and its arguments to
// forward. The string has to equal the Python method's name, so the macros make it from the same
// token as the override. The override keyword makes the compiler reject a list entry whose
// parameters differ from the callback class.
class Director_CVeloZephTraderSpi final : public velobind::SpiDirector<Traits> {
 public:
  using SpiDirector::SpiDirector;

  void OnFrontConnected() override { forward("OnFrontConnected"); }
  void OnFrontDisconnected(int nReason) override { forward("OnFrontDisconnected", nReason); }
  void OnRspError(ZIVOZUVUVERU::CVeloZephRspInfoField* pRspInfo, int nRequestID, bool bIsLast) override {
    forward("OnRspError", pRspInfo, nRequestID, bIsLast);
  }
// These answers carry no bIsLast, unlike OnRspError and the query answers, so forward gets three
// arguments after the name.
#define VELO_DIRECTOR_RSP(Callback, Struct)                                                      \
  void Callback(ZIVOZUVUVERU::Struct* pField, ZIVOZUVUVERU::CVeloZephRspInfoField* pRspInfo,     \
                int nRequestID) override {                                                       \
    forward(#Callback, pField, pRspInfo, nRequestID);                                            \
  }
// A push has the record alone, with neither response info nor a request number.
#define VELO_DIRECTOR_RTN(Callback, Struct) \
  void Callback(ZIVOZUVUVERU::Struct* pField) override { forward(#Callback, pField); }
  // The same list produces the module functions further down, so an entry added to it gains both
  // its override and its Python function.
  VELO_TRADER_CALLBACKS(VELO_DIRECTOR_RSP, VELO_DIRECTOR_RTN)
#undef VELO_DIRECTOR_RSP
#undef VELO_DIRECTOR_RTN
#define VELO_DIRECTOR_QRY(E, ...)                                                                \
  void OnRspQry##E(ZIVOZUVUVERU::CVeloZeph##E##Field* pField,                                    \
                   ZIVOZUVUVERU::CVeloZephRspInfoField* pRspInfo, int nRequestID, bool bIsLast)  \
      override {                                                                                 \
    forward("OnRspQry" #E, pField, pRspInfo, nRequestID, bIsLast);                               \
  }
  VELO_QRY_PAIRS(VELO_DIRECTOR_QRY, VELO_DIRECTOR_QRY)
#undef VELO_DIRECTOR_QRY
};

using Callbacks = velobind::CallbackClass<Traits, Director_CVeloZephTraderSpi>;

// Covers the opposite direction to the director, from Python into C++: call_callback gets the
// member pointer and the Python arguments. The optional trailing argument goes to
// callback_signature alone, and __VA_OPT__ writes the comma only when there is one. OnRspError
// therefore passes just its member pointer, while a query passes its member pointer and true.
#define VELO_SPI_FUNCTION(Callback, Flags, ...)                                                         \
  PyObject* CVeloZephTraderSpi_##Callback(PyObject*, PyObject* args) {                                  \
    return Callbacks::call_callback("CVeloZephTraderSpi_" #Callback, &CVeloZephTraderSpi::Callback, args); \
  }                                                                                                     \
  const velobind::MethodRow CVeloZephTraderSpi_##Callback##_row{                                        \
      callback_class_part(), "CVeloZephTraderSpi_" #Callback, CVeloZephTraderSpi_##Callback, Flags}; \
  VELO_SIGNATURE(CVeloZephTraderSpi_##Callback,                                                        \
                 velobind::callback_signature<Traits>(&CVeloZephTraderSpi::Callback __VA_OPT__(, ) __VA_ARGS__))
// Struct serves the parameter names only; the signature takes its types from the member pointer.
#define VELO_SPI_ANSWER(Callback, Struct) \
  VELO_SPI_FUNCTION(Callback, METH_VARARGS) \
  VELO_PARAMETER_NAMES(CVeloZephTraderSpi_##Callback, VELO_TRADER_RSP_PARAMETERS(Struct))
#define VELO_SPI_PUSH(Callback, Struct) \
  VELO_SPI_FUNCTION(Callback, METH_VARARGS) \
  VELO_PARAMETER_NAMES(CVeloZephTraderSpi_##Callback, VELO_TRADER_RTN_PARAMETERS(Struct))
// A query's last answer may come without a record.
#define VELO_SPI_QUERY(E, ...)                                  \
  VELO_SPI_FUNCTION(OnRspQry##E, METH_VARARGS, true)            \
  VELO_PARAMETER_NAMES(CVeloZephTraderSpi_OnRspQry##E, VELO_TRADER_QRY_ANSWER_PARAMETERS(E))
// Records names and defines no function, because the first callbacks are written out below, where
// each can have its own flags.
#define VELO_SPI_FIRST(Callback, Params) VELO_PARAMETER_NAMES(CVeloZephTraderSpi_##Callback, Params)

// METH_O fits because this callback has no parameters of its own: args is the callback object
// itself. The other callbacks have at least one parameter and receive a tuple.
VELO_SPI_FUNCTION(OnFrontConnected, METH_O)
VELO_SPI_FUNCTION(OnFrontDisconnected, METH_VARARGS)
VELO_SPI_FUNCTION(OnRspError, METH_VARARGS)
VELO_TRADER_SPI_FIRST(VELO_SPI_FIRST)
VELO_TRADER_CALLBACKS(VELO_SPI_ANSWER, VELO_SPI_PUSH)
VELO_QRY_PAIRS(VELO_SPI_QUERY, VELO_SPI_QUERY)

#undef VELO_SPI_FUNCTION
#undef VELO_SPI_ANSWER
#undef VELO_SPI_PUSH
#undef VELO_SPI_QUERY
#undef VELO_SPI_FIRST

}  // namespace

// METH_O hands over self directly, the Python object for which the director is made.
VELO_MODULE_FUNCTION(callback_class_part(), new_CVeloZephTraderSpi, METH_O)
(PyObject*, PyObject* self) { return Callbacks::make(self); }

VELO_MODULE_FUNCTION(callback_class_part(), delete_CVeloZephTraderSpi, METH_O)
(PyObject*, PyObject* arg) { return Callbacks::remove(arg, "delete_CVeloZephTraderSpi"); }

VELO_MODULE_FUNCTION(callback_class_part(), disown_CVeloZephTraderSpi, METH_O)
(PyObject*, PyObject* arg) { return Callbacks::disown(arg, "disown_CVeloZephTraderSpi"); }

// The type is fetched when Python makes the call, not during static initialisation, when an object
// defined in another source file might not be constructed yet.
VELO_MODULE_FUNCTION(callback_class_part(), CVeloZephTraderSpi_swigregister, METH_O)
(PyObject*, PyObject* arg) { return velobind::register_class(trader_spi_type.get(), arg); }

// Unlike the four functions above, this one receives an argument tuple and passes it on whole,
// leaving the unpacking to attach_pointer.
VELO_MODULE_FUNCTION(callback_class_part(), CVeloZephTraderSpi_swiginit, METH_VARARGS)
(PyObject*, PyObject* args) { return velobind::attach_pointer(args); }

}  // namespace ordergate
