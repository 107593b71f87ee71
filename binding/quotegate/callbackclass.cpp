// The callback director and the module functions of the callback class
// CVeloZephXMdSpi: one function per callback (with the upcall guard), then
// new_, delete_, disown_, _swigregister and _swiginit. The callbacks come from
// the list of the API header, so the overrides and the functions follow the
// callback class slot by slot.
#include <type_traits>

#include "binding/common/callbackclass.h"
#include "binding/common/signatures.h"
#include "binding/quotegate/parts.h"
#include "binding/quotegate/traits.h"

namespace quotegate {

using namespace VELOLEV1API;

namespace {

class Director_CVeloZephXMdSpi final : public velobind::SpiDirector<Traits> {
 public:
  using SpiDirector::SpiDirector;

  void OnFrontConnected() override { forward("OnFrontConnected"); }
  void OnFrontDisconnected(int nReason) override { forward("OnFrontDisconnected", nReason); }
#define VELO_DIRECTOR_CONN(Callback, Params)
#define VELO_DIRECTOR_ANSWER_ID(Callback, Struct)                                            \
  void Callback(Struct* pField, CVeloZephRspInfoField* pRspInfo, int nRequestID) override { \
    forward(#Callback, pField, pRspInfo, nRequestID);                                        \
  }
#define VELO_DIRECTOR_ANSWER(Callback, Struct)                                \
  void Callback(Struct* pField, CVeloZephRspInfoField* pRspInfo) override { \
    forward(#Callback, pField, pRspInfo);                                     \
  }
#define VELO_DIRECTOR_MIRROR(Callback, Struct)                                                          \
  void Callback(Struct* pField, CVeloZephRspInfoField* pRspInfo, int nRequestID, bool bIsLast) override { \
    forward(#Callback, pField, pRspInfo, nRequestID, bIsLast);                                           \
  }
#define VELO_DIRECTOR_PUSH(Callback, Struct) \
  void Callback(Struct* pField) override { forward(#Callback, pField); }
  VELO_LEV1_SPI(VELO_DIRECTOR_CONN, VELO_DIRECTOR_ANSWER_ID, VELO_DIRECTOR_ANSWER, VELO_DIRECTOR_MIRROR,
                VELO_DIRECTOR_PUSH)
#undef VELO_DIRECTOR_CONN
#undef VELO_DIRECTOR_ANSWER_ID
#undef VELO_DIRECTOR_ANSWER
#undef VELO_DIRECTOR_MIRROR
#undef VELO_DIRECTOR_PUSH
};

using Callbacks = velobind::CallbackClass<Traits, Director_CVeloZephXMdSpi>;

// A callback without arguments takes its instance alone (METH_O), the others a tuple.
// RECORD_MAY_BE_ABSENT: whether the callback's record may be None (signatures.h).
#define VELO_SPI_ROW(Callback, RECORD_MAY_BE_ABSENT)                                                            \
  PyObject* CVeloZephXMdSpi_##Callback(PyObject*, PyObject* args) {                                   \
    return Callbacks::call_callback("CVeloZephXMdSpi_" #Callback, &CVeloZephXMdSpi::Callback, args); \
  }                                                                                                   \
  const velobind::MethodRow CVeloZephXMdSpi_##Callback##_row{                                         \
      callback_class_part(), "CVeloZephXMdSpi_" #Callback, CVeloZephXMdSpi_##Callback,               \
      std::is_same_v<decltype(&CVeloZephXMdSpi::Callback), void (CVeloZephXMdSpi::*)()> ? METH_O      \
                                                                                        : METH_VARARGS}; \
  VELO_SIGNATURE(CVeloZephXMdSpi_##Callback,                                                            \
                 velobind::callback_signature<Traits>(&CVeloZephXMdSpi::Callback, RECORD_MAY_BE_ABSENT))
// Each row's parameter names: a CONN row's from its own list, the others' from their kind's.
#define VELO_SPI_NAMED(Callback, Params) VELO_PARAMETER_NAMES(CVeloZephXMdSpi_##Callback, Params)
#define VELO_SPI_CONN(Callback, Params) VELO_SPI_ROW(Callback, false) VELO_SPI_NAMED(Callback, Params)
#define VELO_SPI_ANSWER_ID(Callback, Struct) \
  VELO_SPI_ROW(Callback, false) VELO_SPI_NAMED(Callback, VELO_LEV1_ANSWER_ID_PARAMETERS(Struct))
#define VELO_SPI_ANSWER(Callback, Struct) \
  VELO_SPI_ROW(Callback, false) VELO_SPI_NAMED(Callback, VELO_LEV1_ANSWER_PARAMETERS(Struct))
// The mirrored answers come as a series whose last call may have no record.
#define VELO_SPI_MIRRORED(Callback, Struct) \
  VELO_SPI_ROW(Callback, true) VELO_SPI_NAMED(Callback, VELO_LEV1_MIRROR_PARAMETERS(Struct))
#define VELO_SPI_PUSH(Callback, Struct) \
  VELO_SPI_ROW(Callback, false) VELO_SPI_NAMED(Callback, VELO_LEV1_PUSH_PARAMETERS(Struct))

VELO_LEV1_SPI(VELO_SPI_CONN, VELO_SPI_ANSWER_ID, VELO_SPI_ANSWER, VELO_SPI_MIRRORED, VELO_SPI_PUSH)

#undef VELO_SPI_ROW
#undef VELO_SPI_NAMED
#undef VELO_SPI_CONN
#undef VELO_SPI_ANSWER_ID
#undef VELO_SPI_ANSWER
#undef VELO_SPI_MIRRORED
#undef VELO_SPI_PUSH

}  // namespace

VELO_MODULE_FUNCTION(callback_class_part(), new_CVeloZephXMdSpi, METH_O)
(PyObject*, PyObject* self) { return Callbacks::make(self); }

VELO_MODULE_FUNCTION(callback_class_part(), delete_CVeloZephXMdSpi, METH_O)
(PyObject*, PyObject* arg) { return Callbacks::remove(arg, "delete_CVeloZephXMdSpi"); }

VELO_MODULE_FUNCTION(callback_class_part(), disown_CVeloZephXMdSpi, METH_O)
(PyObject*, PyObject* arg) { return Callbacks::disown(arg, "disown_CVeloZephXMdSpi"); }

VELO_MODULE_FUNCTION(callback_class_part(), CVeloZephXMdSpi_swigregister, METH_O)
(PyObject*, PyObject* arg) { return velobind::register_class(md_spi_type.get(), arg); }

VELO_MODULE_FUNCTION(callback_class_part(), CVeloZephXMdSpi_swiginit, METH_VARARGS)
(PyObject*, PyObject* args) { return velobind::attach_pointer(args); }

}  // namespace quotegate
