// Module functions of the API class CVeloZephTraderApi, in table order: the
// factory, GetApiVersion, the operations in slot order, _swigregister.
//
// The API objects are recorded by velobind::ApiObjects (binding/common/apiclass.h):
// a released one raises, Release waits for the calls in progress.
#include <string>
#include <vector>

#include "binding/common/lockrelease.h"
#include "binding/common/signatures.h"
#include "binding/common/textconv.h"
#include "binding/ordergate/parts.h"
#include "binding/ordergate/traits.h"
#include "orderapi/VeloZephTraderApiImpl.h"

namespace ordergate {

using namespace ZIVOZUVUVERU;

// lifetime() is reached through the implementation class, hence the downcast. static_cast makes no
// run-time check, so the pointer passed here must really point to a CVeloZephTraderApiImpl.
VeloBase::ApiLifetime& Traits::lifetime(Api* api) { return static_cast<CVeloZephTraderApiImpl*>(api)->lifetime(); }

namespace {

// Writes a wrapper around Apis::call_operation, its method row and its signature for one
// operation. Under METH_VARARGS args is the argument tuple, under METH_O the single object itself,
// so call_operation is handed both forms. VELO_TRADER_SIGNATURE may be defined further down
// because it is expanded only where this macro is used.
#define VELO_API_FUNCTION(Operation, Flags)                                                   \
  static PyObject* CVeloZephTraderApi_##Operation(PyObject*, PyObject* args) {                \
    return Apis::call_operation("CVeloZephTraderApi_" #Operation,                            \
                                &CVeloZephTraderApi::Operation, args);                       \
  }                                                                                           \
  static const velobind::MethodRow CVeloZephTraderApi_##Operation##_row{                      \
      api_class_part(), "CVeloZephTraderApi_" #Operation, CVeloZephTraderApi_##Operation, Flags}; \
  VELO_TRADER_SIGNATURE(Operation)
// The Python types of operation Operation, from its native declaration.
#define VELO_TRADER_SIGNATURE(Operation) \
  VELO_SIGNATURE(CVeloZephTraderApi_##Operation,                                              \
                 velobind::operation_signature<Traits>(&CVeloZephTraderApi::Operation))
// MessageId and WireField are columns of the request list that the binding does not use. Struct
// only selects the parameter names, since the types come from the member pointer.
#define VELO_API_REQUEST(Operation, MessageId, WireField, Struct) \
  VELO_API_FUNCTION(Operation, METH_VARARGS)                       \
  VELO_PARAMETER_NAMES(CVeloZephTraderApi_##Operation, VELO_TRADER_REQUEST_PARAMETERS(Struct))
// Pastes the operation name from the query's stem: an E of Order would give ReqQryOrder and the
// row CVeloZephTraderApi_ReqQryOrder. The ellipsis swallows the remaining columns.
#define VELO_API_QUERY(E, ...)                  \
  VELO_API_FUNCTION(ReqQry##E, METH_VARARGS)    \
  VELO_PARAMETER_NAMES(CVeloZephTraderApi_ReqQry##E, VELO_TRADER_QRY_PARAMETERS(E))
// The parameter names of the functions written out in the API header.
#define VELO_API_NAMES(Result, Operation, Params) VELO_PARAMETER_NAMES(CVeloZephTraderApi_##Operation, Params)
VELO_TRADER_API_FIRST(VELO_API_NAMES)
#undef VELO_API_NAMES
VELO_PARAMETER_NAMES(CVeloZephTraderApi_CreateZephTraderApi, VELO_TRADER_FACTORY_PARAMETERS)
VELO_PARAMETER_NAMES(CVeloZephTraderApi_GetApiVersion, ())
VELO_OPERATION_RESULTS(VELO_TRADER_RESULTS)

const std::vector<std::string> kFactoryPrototypes = {
    VELO_ORDER_NAMESPACE_TEXT "::CVeloZephTraderApi::CreateZephTraderApi(char const *,bool)",
    VELO_ORDER_NAMESPACE_TEXT "::CVeloZephTraderApi::CreateZephTraderApi(char const *)",
    VELO_ORDER_NAMESPACE_TEXT "::CVeloZephTraderApi::CreateZephTraderApi()",
};

VELO_API_CLASS_SIGNATURES(Traits, CVeloZephTraderApi, CreateZephTraderApi)

}  // namespace

VELO_MODULE_FUNCTION(api_class_part(), CVeloZephTraderApi_CreateZephTraderApi, METH_VARARGS)
(PyObject*, PyObject* args) {
  constexpr const char* kName = "CVeloZephTraderApi_CreateZephTraderApi";
  PyObject* objs[2] = {nullptr, nullptr};
  // A negative count is treated as failed unpacking. The two checks below then leave objs alone,
  // and the failure is reported together with wrong types as one overload error.
  const Py_ssize_t count = velobind::unpack_arguments(args, kName, 0, 2, objs);
  velobind::TextArg path;
  const bool path_ok = count < 1 || path.convert(objs[0]) == velobind::Conv::ok;
  // Only a real bool passes; an int 0 or 1 is refused rather than converted.
  const bool flag_ok = count < 2 || PyBool_Check(objs[1]);
  if (count < 0 || !path_ok || !flag_ok) {
    velobind::raise_overload_error(kName, kFactoryPrototypes);
    return nullptr;
  }
  if (!Apis::prepare_factory()) return nullptr;
  // The pointer may refer to text held by path, so path has to stay in scope until the factory
  // returns.
  const char* flow_path = count < 1 ? "" : path.get();
  // The count test comes first because objs[1] is meaningful only when two arguments were given.
  // True is a singleton, so comparing pointers is enough: ("flow", True) gives count 2 and true,
  // ("flow",) gives count 1 and false.
  const bool scramble = count == 2 && objs[1] == Py_True;
  CVeloZephTraderApi* api;
  {
    // The inner block takes the lock back before adopt runs, which produces the Python result.
    // Inside the block only C++ values may be touched.
    velobind::LockRelease unlocked;
    api = CVeloZephTraderApi::CreateZephTraderApi(flow_path, scramble);
  }
  return Apis::adopt(api);
}

VELO_MODULE_FUNCTION(api_class_part(), CVeloZephTraderApi_GetApiVersion, METH_NOARGS)
(PyObject*, PyObject*) {
  std::string version;
  {
    // version is declared outside the block so that the converted text outlives it; Python objects
    // come into play only after the lock is back.
    velobind::LockRelease unlocked;
    version = velobind::gb2312ToUtf8(CVeloZephTraderApi::GetApiVersion());
  }
  // surrogateescape keeps a byte that is not valid UTF-8 as a lone surrogate instead of raising:
  // 0xFF becomes U+DCFF.
  return PyUnicode_DecodeUTF8(version.data(), static_cast<Py_ssize_t>(version.size()),
                              "surrogateescape");
}

VELO_MODULE_FUNCTION(api_class_part(), CVeloZephTraderApi_Release, METH_O)
(PyObject*, PyObject* arg) { return Apis::release(arg, "CVeloZephTraderApi_Release"); }

VELO_API_FUNCTION(Init, METH_O)

VELO_MODULE_FUNCTION(api_class_part(), CVeloZephTraderApi_Join, METH_O)
(PyObject*, PyObject* arg) { return Apis::join(arg, "CVeloZephTraderApi_Join"); }

// Rows are defined in slot order, which is why written-out functions stand between generated ones;
// keep that order when adding an operation.
VELO_API_FUNCTION(RegisterFront, METH_VARARGS)
VELO_API_FUNCTION(RegisterNameServer, METH_VARARGS)
VELO_API_FUNCTION(RegisterFensUserInfo, METH_VARARGS)

VELO_MODULE_FUNCTION(api_class_part(), CVeloZephTraderApi_RegisterSpi, METH_VARARGS)
(PyObject*, PyObject* args) { return Apis::register_spi(args, "CVeloZephTraderApi_RegisterSpi"); }

VELO_API_FUNCTION(SubscribePrivateTopic, METH_VARARGS)
VELO_API_FUNCTION(SubscribePublicTopic, METH_VARARGS)
VELO_API_FUNCTION(ReqGetConnectionInfo, METH_VARARGS)
VELO_TRADER_REQUESTS(VELO_API_REQUEST, VELO_API_REQUEST)
VELO_QRY_PAIRS(VELO_API_QUERY, VELO_API_QUERY)

#undef VELO_API_FUNCTION
#undef VELO_API_REQUEST
#undef VELO_API_QUERY
#undef VELO_TRADER_SIGNATURE

VELO_MODULE_FUNCTION(api_class_part(), CVeloZephTraderApi_swigregister, METH_O)
(PyObject*, PyObject* arg) { return velobind::register_class(trader_api_type.get(), arg); }

}  // namespace ordergate
