// The callback director and the module functions of the callback class
// CVeloZephLev2MdSpi: one function per callback in slot order, then new_,
// delete_, disown_, _swigregister and _swiginit.
//
// The director hands every structure to Python as a new dictionary (keys in member
// order, codes as bytes) and each order-volume list as a tuple of 50 ints; nothing
// of the API is lent to Python. A callback object whose class takes records
// (recordmaker.h) gets them instead of the dictionaries, and the volumes counted. The callback class's own functions are the methods
// a subclass inherits for the callbacks it leaves out: they do nothing.
#include "binding/common/callbackclass.h"
#include "binding/common/signatures.h"
#include "binding/depthgate/parts.h"
#include "binding/depthgate/traits.h"
#include "level2api/VeloZephLev2MdApiStructMeta.h"

namespace depthgate {

using namespace VELOLEV2API;

namespace {

// Capacity of an order-volume list.
constexpr int kVolumeSlots = 50;

// An order-volume list as a tuple of exactly 50 ints: the first min(max(count, 0),
// 50) volumes, zeros after them; None for a missing list. Reads no more volumes
// than that. For a callback object that takes records (recordmaker.h), the
// volumes the feed counted alone: the first min(max(count, 0), 50), and an
// empty tuple for a missing list (what a client's book keeps of the list).
auto volume_tuple(const int* volumes, int count, bool counted) {
  return velobind::Made{[volumes, count, counted]() -> PyObject* {
    const int n = count < 0 ? 0 : (count > kVolumeSlots ? kVolumeSlots : count);
    if (counted) {
      PyObject* tuple = PyTuple_New(volumes ? n : 0);
      for (int k = 0; tuple && volumes && k < n; ++k) {
        PyObject* item = PyLong_FromLong(volumes[k]);
        if (!item) Py_CLEAR(tuple);
        else PyTuple_SET_ITEM(tuple, k, item);
      }
      return tuple;
    }
    if (volumes == nullptr) Py_RETURN_NONE;
    PyObject* tuple = PyTuple_New(kVolumeSlots);
    if (!tuple) return nullptr;
    for (int k = 0; k < kVolumeSlots; ++k) {
      PyObject* item = PyLong_FromLong(k < n ? volumes[k] : 0);
      if (!item) {
        Py_DECREF(tuple);
        return nullptr;
      }
      PyTuple_SET_ITEM(tuple, k, item);
    }
    return tuple;
  }};
}

// The answers to the sixteen list requests, in slot order.
#define VELO_L2_LIST_ANSWERS(X)                                                              \
  X(OnRspSubMarketData) X(OnRspUnSubMarketData) X(OnRspSubIndex) X(OnRspUnSubIndex)          \
  X(OnRspSubTransaction) X(OnRspUnSubTransaction) X(OnRspSubOrderDetail)                     \
  X(OnRspUnSubOrderDetail) X(OnRspSubPHMarketData) X(OnRspUnSubPHMarketData)                 \
  X(OnRspSubPHTransaction) X(OnRspUnSubPHTransaction) X(OnRspSubResendTransaction)           \
  X(OnRspUnSubResendTransaction) X(OnRspSubResendOrderDetail) X(OnRspUnSubResendOrderDetail)

// The pushes of one record, in slot order after OnRtnMarketData: (callback, structure).
#define VELO_L2_SINGLE_PUSHES_1(X)                                                          \
  X(OnRtnIndex, CVeloZephLev2IndexField) X(OnRtnTransaction, CVeloZephLev2TransactionField) \
  X(OnRtnOrderDetail, CVeloZephLev2OrderDetailField)
#define VELO_L2_SINGLE_PUSHES_2(X)                                               \
  X(OnRtnPHTransaction, CVeloZephLev2PHTransactionField)                         \
  X(OnRtnResendTransaction, CVeloZephLev2ResendTransactionField)                 \
  X(OnRtnResendOrderDetail, CVeloZephLev2ResendOrderDetailField)

class Director_CVeloZephLev2MdSpi final : public velobind::SpiDirector<Traits> {
 public:
  using SpiDirector::SpiDirector;

  void OnFrontConnected() override { forward("OnFrontConnected"); }
  void OnFrontDisconnected(int nReason) override { forward("OnFrontDisconnected", nReason); }
  void OnRspError(CVeloZephRspInfoField* pRspInfo, int nRequestID, bool bIsLast) override {
    forward("OnRspError", pRspInfo, nRequestID, bIsLast);
  }
  void OnRspUserLogin(CVeloZephRspUserLoginField* pRspUserLogin, CVeloZephRspInfoField* pRspInfo, int nRequestID,
                      bool bIsLast) override {
    forward("OnRspUserLogin", pRspUserLogin, pRspInfo, nRequestID, bIsLast);
  }
  void OnRspUserLogout(CVeloZephUserLogoutField* pUserLogout, CVeloZephRspInfoField* pRspInfo, int nRequestID,
                       bool bIsLast) override {
    forward("OnRspUserLogout", pUserLogout, pRspInfo, nRequestID, bIsLast);
  }
#define VELO_L2_DIRECTOR_ANSWER(Callback)                                                             \
  void Callback(CVeloZephSpecificSecurityField* pSpecificSecurity, CVeloZephRspInfoField* pRspInfo, \
                int nRequestID, bool bIsLast) override {                                              \
    forward(#Callback, pSpecificSecurity, pRspInfo, nRequestID, bIsLast);                             \
  }
  VELO_L2_LIST_ANSWERS(VELO_L2_DIRECTOR_ANSWER)
#undef VELO_L2_DIRECTOR_ANSWER
  void OnRtnMarketData(CVeloZephLev2MarketDataField* pMarketData, int nBidCount, int* pBidVolumes, int nAskCount,
                       int* pAskVolumes) override {
    forward("OnRtnMarketData", pMarketData, nBidCount, volume_tuple(pBidVolumes, nBidCount, records() != nullptr),
            nAskCount, volume_tuple(pAskVolumes, nAskCount, records() != nullptr));
  }
#define VELO_L2_DIRECTOR_PUSH(Callback, Struct) \
  void Callback(Struct* pField) override { forward(#Callback, pField); }
  VELO_L2_SINGLE_PUSHES_1(VELO_L2_DIRECTOR_PUSH)
  void OnRtnPHMarketData(CVeloZephLev2PHMarketDataField* pPHMarketData, int nBidCount, int* pBidVolumes,
                         int nAskCount, int* pAskVolumes) override {
    forward("OnRtnPHMarketData", pPHMarketData, nBidCount,
            volume_tuple(pBidVolumes, nBidCount, records() != nullptr), nAskCount,
            volume_tuple(pAskVolumes, nAskCount, records() != nullptr));
  }
  VELO_L2_SINGLE_PUSHES_2(VELO_L2_DIRECTOR_PUSH)
#undef VELO_L2_DIRECTOR_PUSH
};

using Callbacks = velobind::CallbackClass<Traits, Director_CVeloZephLev2MdSpi>;

// The callback class's methods: whatever they are given, they do nothing.
PyObject* do_nothing(PyObject*, PyObject*) { Py_RETURN_NONE; }

#define VELO_L2_SPI_FUNCTION(Callback, Flags) \
  const velobind::MethodRow CVeloZephLev2MdSpi_##Callback##_row{callback_class_part(), \
                                                                "CVeloZephLev2MdSpi_" #Callback, do_nothing, Flags}; \
  VELO_SIGNATURE(CVeloZephLev2MdSpi_##Callback, velobind::callback_signature<Traits>(&CVeloZephLev2MdSpi::Callback))
#define VELO_L2_SPI_LISTED(Callback, ...) VELO_L2_SPI_FUNCTION(Callback, METH_VARARGS)

// The parameter names, from the API header's lists.
#define VELO_L2_NAMES(Callback, Params) VELO_PARAMETER_NAMES(CVeloZephLev2MdSpi_##Callback, Params)
#define VELO_L2_ANSWER_NAMES(Kind)                                    \
  VELO_L2_NAMES(OnRspSub##Kind, VELO_L2_SUB_ANSWER_PARAMETERS) \
  VELO_L2_NAMES(OnRspUnSub##Kind, VELO_L2_SUB_ANSWER_PARAMETERS)
VELO_L2_SPI_FIRST(VELO_L2_NAMES)
VELO_L2_LIST_KINDS(VELO_L2_ANSWER_NAMES)
VELO_L2_SPI_PUSHES(VELO_L2_NAMES)
#undef VELO_L2_NAMES
#undef VELO_L2_ANSWER_NAMES

VELO_L2_SPI_FUNCTION(OnFrontConnected, METH_O)
VELO_L2_SPI_FUNCTION(OnFrontDisconnected, METH_VARARGS)
VELO_L2_SPI_FUNCTION(OnRspError, METH_VARARGS)
VELO_L2_SPI_FUNCTION(OnRspUserLogin, METH_VARARGS)
VELO_L2_SPI_FUNCTION(OnRspUserLogout, METH_VARARGS)
VELO_L2_LIST_ANSWERS(VELO_L2_SPI_LISTED)
VELO_L2_SPI_FUNCTION(OnRtnMarketData, METH_VARARGS)
VELO_L2_SINGLE_PUSHES_1(VELO_L2_SPI_LISTED)
VELO_L2_SPI_FUNCTION(OnRtnPHMarketData, METH_VARARGS)
VELO_L2_SINGLE_PUSHES_2(VELO_L2_SPI_LISTED)

#undef VELO_L2_SPI_FUNCTION
#undef VELO_L2_SPI_LISTED

}  // namespace

VELO_MODULE_FUNCTION(callback_class_part(), new_CVeloZephLev2MdSpi, METH_O)
(PyObject*, PyObject* self) { return Callbacks::make(self); }

VELO_MODULE_FUNCTION(callback_class_part(), delete_CVeloZephLev2MdSpi, METH_O)
(PyObject*, PyObject* arg) { return Callbacks::remove(arg, "delete_CVeloZephLev2MdSpi"); }

VELO_MODULE_FUNCTION(callback_class_part(), disown_CVeloZephLev2MdSpi, METH_O)
(PyObject*, PyObject* arg) { return Callbacks::disown(arg, "disown_CVeloZephLev2MdSpi"); }

VELO_MODULE_FUNCTION(callback_class_part(), CVeloZephLev2MdSpi_swigregister, METH_O)
(PyObject*, PyObject* arg) { return velobind::register_class(md_spi_type.get(), arg); }

VELO_MODULE_FUNCTION(callback_class_part(), CVeloZephLev2MdSpi_swiginit, METH_VARARGS)
(PyObject*, PyObject* args) { return velobind::attach_pointer(args); }

}  // namespace depthgate
