// Module functions of the API class CVeloZephXMdApi, in table order: the
// factory, GetApiVersion, the operations in slot order, _swigregister.
//
// The API objects are recorded by velobind::ApiObjects (binding/common/apiclass.h):
// a released one raises, Release waits for the calls in progress.
//
// A security-code list is one Python argument and two arguments of the
// operation: a list of bytes objects becomes the array of their contents,
// closed by a null entry, and its count. The wrapper holds a reference to every
// bytes object while the call runs without the interpreter lock, so another
// thread emptying the list frees none of them under the API.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "binding/common/lockrelease.h"
#include "binding/common/signatures.h"
#include "binding/quotegate/parts.h"
#include "binding/quotegate/traits.h"
#include "level1api/VeloZephXMdApiImpl.h"

namespace quotegate {

using namespace VELOLEV1API;

VeloBase::ApiLifetime& Traits::lifetime(Api* api) { return static_cast<CVeloZephMdApiImpl*>(api)->lifetime(); }

namespace {

constexpr const char kExchangeType[] = VELO_LEV1_NAMESPACE_TEXT "::TVeloZephExchangeIDType";
constexpr const char kMarketType[] = VELO_LEV1_NAMESPACE_TEXT "::TVeloZephMarketIDType";

const std::vector<std::string> kFactoryPrototypes = {
    VELO_LEV1_NAMESPACE_TEXT "::CVeloZephXMdApi::CreateZephXMdApi(" VELO_LEV1_NAMESPACE_TEXT
                             "::TVeloZephMDSubModeType const &," VELO_LEV1_NAMESPACE_TEXT
                             "::TVeloZephMDSubModeType const &)",
    VELO_LEV1_NAMESPACE_TEXT "::CVeloZephXMdApi::CreateZephXMdApi(" VELO_LEV1_NAMESPACE_TEXT
                             "::TVeloZephMDSubModeType const &)",
    VELO_LEV1_NAMESPACE_TEXT "::CVeloZephXMdApi::CreateZephXMdApi()",
};

// The codes of one call: the array the operation reads and the bytes objects behind it.
class CodeList {
 public:
  CodeList() = default;
  CodeList(const CodeList&) = delete;
  CodeList& operator=(const CodeList&) = delete;
  ~CodeList() {  // with the interpreter lock held
    for (PyObject* item : held_) Py_DECREF(item);
  }

  // False with TypeError "not a list" or "list must contain strings".
  bool convert(PyObject* obj) {
    if (!PyList_Check(obj)) {
      PyErr_SetString(PyExc_TypeError, "not a list");
      return false;
    }
    const Py_ssize_t count = PyList_GET_SIZE(obj);
    if (count > INT_MAX) {
      PyErr_SetString(PyExc_OverflowError, "too many security codes");
      return false;
    }
    codes_.reserve(static_cast<std::size_t>(count) + 1);
    held_.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* item = PyList_GET_ITEM(obj, i);
      if (!PyBytes_Check(item)) {
        PyErr_SetString(PyExc_TypeError, "list must contain strings");
        return false;
      }
      held_.push_back(Py_NewRef(item));
      codes_.push_back(PyBytes_AS_STRING(item));
    }
    codes_.push_back(nullptr);
    return true;
  }
  char** array() { return codes_.data(); }
  int count() const { return static_cast<int>(held_.size()); }

 private:
  std::vector<char*> codes_;
  std::vector<PyObject*> held_;
};

// One character argument (exchange or market) at `position`; false with its error.
bool character_argument(PyObject* obj, const char* function, int position, const char* type, char* value) {
  const velobind::Conv r = velobind::as_char(obj, value);
  if (r != velobind::Conv::ok) velobind::raise_argument_error(r, function, position, type);
  return r == velobind::Conv::ok;
}

// Body of a code-list operation: (API object, list of bytes codes, exchange).
PyObject* codes_operation(const char* function, int (CVeloZephXMdApi::*operation)(char**, int, char),
                          PyObject* args) {
  PyObject* objs[3];
  if (!velobind::unpack_objects(args, function, objs)) return nullptr;
  Apis::ApiArgument api;
  if (!api.find(objs[0], function)) return nullptr;
  CodeList codes;
  char exchange = 0;
  if (!codes.convert(objs[1]) || !character_argument(objs[2], function, 4, kExchangeType, &exchange))
    return nullptr;
  if (!api.check(function)) return nullptr;
  int result;
  {
    Apis::CallInProgress call(api.live());
    velobind::LockRelease unlocked;
    result = (api.get()->*operation)(codes.array(), codes.count(), exchange);
  }
  return PyLong_FromLong(result);
}

// Body of a market operation: (API object, market).
PyObject* market_operation(const char* function, int (CVeloZephXMdApi::*operation)(char), PyObject* args) {
  PyObject* objs[2];
  if (!velobind::unpack_objects(args, function, objs)) return nullptr;
  Apis::ApiArgument api;
  char market = 0;
  if (!api.find(objs[0], function) || !character_argument(objs[1], function, 2, kMarketType, &market))
    return nullptr;
  if (!api.check(function)) return nullptr;
  int result;
  {
    Apis::CallInProgress call(api.live());
    velobind::LockRelease unlocked;
    result = (api.get()->*operation)(market);
  }
  return PyLong_FromLong(result);
}

// A code list is one list of bytes, an exchange or a market one character.
const velobind::Signature kCodesSignature{"int", {"list[bytes]", "str"}};
const velobind::Signature kMarketSignature{"int", {"str"}};

#define VELO_API_ROW(Operation, Flags)                                                                  \
  const velobind::MethodRow CVeloZephXMdApi_##Operation##_row{api_class_part(), "CVeloZephXMdApi_" #Operation, \
                                                              CVeloZephXMdApi_##Operation, Flags};
// The Python types of operation Operation, from its native declaration.
#define VELO_MD_SIGNATURE(Operation) \
  VELO_SIGNATURE(CVeloZephXMdApi_##Operation, velobind::operation_signature<Traits>(&CVeloZephXMdApi::Operation))
#define VELO_API_FUNCTION(Operation, Flags)                                                           \
  PyObject* CVeloZephXMdApi_##Operation(PyObject*, PyObject* args) {                                  \
    return Apis::call_operation("CVeloZephXMdApi_" #Operation, &CVeloZephXMdApi::Operation, args);   \
  }                                                                                                   \
  VELO_API_ROW(Operation, Flags)                                                                      \
  VELO_MD_SIGNATURE(Operation)
#define VELO_API_CODES(Operation, MessageId, Road)                                                    \
  PyObject* CVeloZephXMdApi_##Operation(PyObject*, PyObject* args) {                                  \
    return codes_operation("CVeloZephXMdApi_" #Operation, &CVeloZephXMdApi::Operation, args);        \
  }                                                                                                   \
  VELO_API_ROW(Operation, METH_VARARGS)                                                               \
  VELO_SIGNATURE(CVeloZephXMdApi_##Operation, kCodesSignature)                                        \
  /* The count is the list's length. */                                                               \
  const velobind::ParameterNamesRow CVeloZephXMdApi_##Operation##_names{                              \
      "CVeloZephXMdApi_" #Operation, VELO_TEXT(VELO_LEV1_CODES_PARAMETERS), {1}};
#define VELO_API_MARKET(Operation, MessageId, Road)                                                   \
  PyObject* CVeloZephXMdApi_##Operation(PyObject*, PyObject* args) {                                  \
    return market_operation("CVeloZephXMdApi_" #Operation, &CVeloZephXMdApi::Operation, args);       \
  }                                                                                                   \
  VELO_API_ROW(Operation, METH_VARARGS)                                                               \
  VELO_SIGNATURE(CVeloZephXMdApi_##Operation, kMarketSignature)                                       \
  VELO_PARAMETER_NAMES(CVeloZephXMdApi_##Operation, VELO_LEV1_MARKET_PARAMETERS)
#define VELO_API_INQUIRY(Operation, MessageId, Struct) \
  VELO_API_FUNCTION(Operation, METH_VARARGS)           \
  VELO_PARAMETER_NAMES(CVeloZephXMdApi_##Operation, VELO_LEV1_INQUIRY_PARAMETERS(Struct))
// The parameter names of the functions written out in the API header.
#define VELO_API_NAMES(Result, Operation, Params) VELO_PARAMETER_NAMES(CVeloZephXMdApi_##Operation, Params)
VELO_LEV1_API_FIRST(VELO_API_NAMES)
#undef VELO_API_NAMES
VELO_PARAMETER_NAMES(CVeloZephXMdApi_CreateZephXMdApi, VELO_LEV1_FACTORY_PARAMETERS)
VELO_PARAMETER_NAMES(CVeloZephXMdApi_GetApiVersion, ())
VELO_OPERATION_RESULTS(VELO_LEV1_RESULTS)

VELO_API_CLASS_SIGNATURES(Traits, CVeloZephXMdApi, CreateZephXMdApi)

}  // namespace

VELO_MODULE_FUNCTION(api_class_part(), CVeloZephXMdApi_CreateZephXMdApi, METH_VARARGS)
(PyObject*, PyObject* args) {
  constexpr const char* kName = "CVeloZephXMdApi_CreateZephXMdApi";
  PyObject* objs[2] = {nullptr, nullptr};
  const Py_ssize_t count = velobind::unpack_arguments(args, kName, 0, 2, objs);
  char modes[2] = {'0', '0'};
  bool fits = count >= 0;
  for (Py_ssize_t i = 0; fits && i < count; ++i) fits = velobind::as_char(objs[i], &modes[i]) == velobind::Conv::ok;
  if (!fits) {
    velobind::raise_overload_error(kName, kFactoryPrototypes);
    return nullptr;
  }
  if (!Apis::prepare_factory()) return nullptr;
  CVeloZephXMdApi* api;
  {
    velobind::LockRelease unlocked;
    api = CVeloZephXMdApi::CreateZephXMdApi(modes[0], modes[1]);
  }
  return Apis::adopt(api);
}

VELO_MODULE_FUNCTION(api_class_part(), CVeloZephXMdApi_GetApiVersion, METH_NOARGS)
(PyObject*, PyObject*) {
  const char* version;
  {
    velobind::LockRelease unlocked;
    version = CVeloZephXMdApi::GetApiVersion();
  }
  if (!version) Py_RETURN_NONE;
  return PyUnicode_DecodeUTF8(version, static_cast<Py_ssize_t>(std::strlen(version)), "surrogateescape");
}

VELO_MODULE_FUNCTION(api_class_part(), CVeloZephXMdApi_Release, METH_O)
(PyObject*, PyObject* arg) { return Apis::release(arg, "CVeloZephXMdApi_Release"); }

namespace {
VELO_API_FUNCTION(Init, METH_O)
}  // namespace

VELO_MODULE_FUNCTION(api_class_part(), CVeloZephXMdApi_Join, METH_O)
(PyObject*, PyObject* arg) { return Apis::join(arg, "CVeloZephXMdApi_Join"); }

namespace {
VELO_API_FUNCTION(RegisterFront, METH_VARARGS)
VELO_API_FUNCTION(RegisterNameServer, METH_VARARGS)
VELO_API_FUNCTION(RegisterFensUserInfo, METH_VARARGS)
VELO_API_FUNCTION(RegisterMulticast, METH_VARARGS)
VELO_API_FUNCTION(RegisterDeriveServer, METH_VARARGS)
VELO_API_FUNCTION(RegisterDeriveMulticast, METH_VARARGS)
}  // namespace

VELO_MODULE_FUNCTION(api_class_part(), CVeloZephXMdApi_RegisterSpi, METH_VARARGS)
(PyObject*, PyObject* args) { return Apis::register_spi(args, "CVeloZephXMdApi_RegisterSpi"); }

namespace {
VELO_API_FUNCTION(ReqGetConnectionInfo, METH_VARARGS)
VELO_API_FUNCTION(ReqUserLogin, METH_VARARGS)
VELO_API_FUNCTION(ReqUserLogout, METH_VARARGS)
VELO_LEV1_API_REQUESTS(VELO_API_CODES, VELO_API_MARKET, VELO_API_INQUIRY)
}  // namespace

#undef VELO_API_ROW
#undef VELO_API_FUNCTION
#undef VELO_API_CODES
#undef VELO_API_MARKET
#undef VELO_API_INQUIRY
#undef VELO_MD_SIGNATURE

VELO_MODULE_FUNCTION(api_class_part(), CVeloZephXMdApi_swigregister, METH_O)
(PyObject*, PyObject* arg) { return velobind::register_class(md_api_type.get(), arg); }

}  // namespace quotegate
