// Module functions of the API class CVeloZephLev2MdApi, in table order: the
// factory, GetApiVersion, the operations in slot order, _swigregister.
//
// The API objects are recorded by velobind::ApiObjects (binding/common/apiclass.h):
// a released one raises, Release waits for the calls in progress and, like Join,
// is refused inside a callback. The operations keep the interpreter lock (traits.h).
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "binding/common/signatures.h"
#include "binding/depthgate/parts.h"
#include "binding/depthgate/traits.h"
#include "level2api/VeloZephLev2MdApiImpl.h"

namespace depthgate {

using namespace VELOLEV2API;

// The downcast is unchecked: the object must really be a CVeloZephLev2MdApiImpl, or the reference
// returned is meaningless.
VeloBase::ApiLifetime& Traits::lifetime(Api* api) { return static_cast<CVeloZephLev2MdApiImpl*>(api)->lifetime(); }

namespace {

// Names the native type in the error for a bad exchange argument.
constexpr const char* kExchangeType = VELO_L2_NAMESPACE_TEXT "::TVeloZephExchangeIDType";

// Listed in the error of a factory call that fits none of them; three forms, because both
// parameters may be left out from the right.
const std::vector<std::string> kFactoryPrototypes = {
    VELO_L2_NAMESPACE_TEXT "::CVeloZephLev2MdApi::CreateZephLev2MdApi(" VELO_L2_NAMESPACE_TEXT
                           "::TVeloZephMDSubModeType const &,bool)",
    VELO_L2_NAMESPACE_TEXT "::CVeloZephLev2MdApi::CreateZephLev2MdApi(" VELO_L2_NAMESPACE_TEXT
                           "::TVeloZephMDSubModeType const &)",
    VELO_L2_NAMESPACE_TEXT "::CVeloZephLev2MdApi::CreateZephLev2MdApi()",
};

using ListOperation = int (CVeloZephLev2MdApi::*)(char* [], int, TVeloZephExchangeIDType);

// Body of a list request: the API object, a list of bytes codes (passed as they
// are, NUL-terminated by Python) and the exchange code; the count is the list's length.
PyObject* list_request(const char* function, ListOperation operation, PyObject* args) {
  // Takes exactly three arguments. For (api, [b"000001", b"000002"], "1") the operation receives
  // two pointers, the count 2 and the character '1'. Nothing native is called until list, codes,
  // exchange and API object have all passed their checks.
  PyObject* objs[3];
  if (velobind::unpack_arguments(args, function, 3, 3, objs) < 0) return nullptr;
  Apis::ApiArgument api;
  if (!api.find(objs[0], function)) return nullptr;
  if (!PyList_Check(objs[1])) {
    PyErr_SetString(PyExc_TypeError, "not a list");
    return nullptr;
  }
  const Py_ssize_t count = PyList_Size(objs[1]);
  // The native count is an int, so a longer list is refused here rather than cut by the cast in
  // the call below.
  if (count > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "too many codes");
    return nullptr;
  }
  // One element more than the codes keeps data() pointing at a real array for an empty list and
  // leaves a null behind the last code: two codes give three elements.
  std::vector<char*> codes(static_cast<std::size_t>(count) + 1, nullptr);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyList_GET_ITEM(objs[1], i);
    if (!PyBytes_Check(item)) {
      PyErr_SetString(PyExc_TypeError, "list must contain strings");
      return nullptr;
    }
    // Points into the bytes object without copying, so the pointer is good only while that object
    // lives.
    codes[static_cast<std::size_t>(i)] = PyBytes_AS_STRING(item);
  }
  char exchange = 0;
  const velobind::Conv r = velobind::as_char(objs[2], &exchange);
  if (r != velobind::Conv::ok) {
    // The exchange is the third Python argument but is reported as number 4, its place in the
    // native call: object 1, codes 2, count 3, exchange 4.
    velobind::raise_argument_error(r, function, 4, kExchangeType);
    return nullptr;
  }
  // Converting the exchange may have run Python code that changed the list or
  // released the API: hold the codes and check the API again.
  std::vector<PyObject*> held;
  // With the room reserved here, the push_back calls below never allocate.
  held.reserve(static_cast<std::size_t>(count));
  // The length is compared first because PyList_GET_ITEM does not check its index: a list that
  // shrank would be read past its end.
  if (PyList_Size(objs[1]) != count) {
    PyErr_SetString(PyExc_RuntimeError, "the list changed during the call");
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyList_GET_ITEM(objs[1], i);
    // Compares addresses, not contents: an item replaced by another bytes object of equal text is
    // refused too, since the pointer stored earlier belongs to the former object.
    if (PyBytes_AS_STRING(item) != codes[static_cast<std::size_t>(i)]) {
      PyErr_SetString(PyExc_RuntimeError, "the list changed during the call");
      return nullptr;
    }
    held.push_back(Py_NewRef(item));
  }
  // Checked after the last step that can run Python code, so that the answer still holds when the
  // call starts.
  if (!api.check(function)) {
    for (PyObject* item : held) Py_DECREF(item);
    return nullptr;
  }
  int result;
  {
    // The inner block ends the mark of a call in progress as soon as the operation returns, before
    // the codes are let go and the result is built.
    Apis::CallInProgress call(api.live());
    result = (api.get()->*operation)(codes.data(), static_cast<int>(count), exchange);
  }
  // The codes' buffers had to outlive the native call, which reads them through the bare pointers.
  for (PyObject* item : held) Py_DECREF(item);
  return PyLong_FromLong(result);
}

// A code list is one list of bytes, an exchange one character.
const velobind::Signature kListSignature{"int", {"list[bytes]", "str"}};

// The Python types of operation Operation, from its native declaration.
#define VELO_L2_SIGNATURE(Operation) \
  VELO_SIGNATURE(CVeloZephLev2MdApi_##Operation, velobind::operation_signature<Traits>(&CVeloZephLev2MdApi::Operation))

// Init has its signature added here because its function is written out below; the two function
// macros further down add the signature of each operation they define.
VELO_API_CLASS_SIGNATURES(Traits, CVeloZephLev2MdApi, CreateZephLev2MdApi)
VELO_L2_SIGNATURE(Init)

// The parameter names, from the API header's lists; a list request's count is the list's length.
#define VELO_L2_NAMES(Result, Operation, Params) VELO_PARAMETER_NAMES(CVeloZephLev2MdApi_##Operation, Params)
#define VELO_L2_LIST_NAMES(Kind)                                                              \
  const velobind::ParameterNamesRow CVeloZephLev2MdApi_Subscribe##Kind##_names{                \
      "CVeloZephLev2MdApi_Subscribe" #Kind, VELO_TEXT(VELO_L2_LIST_PARAMETERS), {1}};           \
  const velobind::ParameterNamesRow CVeloZephLev2MdApi_UnSubscribe##Kind##_names{              \
      "CVeloZephLev2MdApi_UnSubscribe" #Kind, VELO_TEXT(VELO_L2_LIST_PARAMETERS), {1}};
VELO_L2_API_FIRST(VELO_L2_NAMES)
VELO_L2_LIST_KINDS(VELO_L2_LIST_NAMES)
VELO_L2_API_LAST(VELO_L2_NAMES)
VELO_PARAMETER_NAMES(CVeloZephLev2MdApi_CreateZephLev2MdApi, VELO_L2_FACTORY_PARAMETERS)
VELO_PARAMETER_NAMES(CVeloZephLev2MdApi_GetApiVersion, ())
VELO_OPERATION_RESULTS(VELO_L2_RESULTS)
#undef VELO_L2_NAMES
#undef VELO_L2_LIST_NAMES

}  // namespace

VELO_MODULE_FUNCTION(api_class_part(), CVeloZephLev2MdApi_CreateZephLev2MdApi, METH_VARARGS)
(PyObject*, PyObject* args) {
  constexpr const char* kName = "CVeloZephLev2MdApi_CreateZephLev2MdApi";
  PyObject* objs[2] = {nullptr, nullptr};
  // A failed unpacking gives a negative count. Both argument checks then pass without reading
  // objs, and the test of count < 0 catches the failure.
  const Py_ssize_t count = velobind::unpack_arguments(args, kName, 0, 2, objs);
  // Stays in force when the call has no arguments.
  char mode = '0';
  const bool mode_ok = count < 1 || velobind::as_char(objs[0], &mode) == velobind::Conv::ok;
  // Only a real bool is accepted: 1 or None leads to the overload error. The comparison with
  // Py_True below can therefore be by identity.
  const bool dispatch_ok = count < 2 || PyBool_Check(objs[1]);
  if (count < 0 || !mode_ok || !dispatch_ok) {
    velobind::raise_overload_error(kName, kFactoryPrototypes);
    return nullptr;
  }
  // Comes before the creation, so a failure here leaves no native object behind.
  if (!Apis::prepare_factory()) return nullptr;
  const TVeloZephMDSubModeType sub_mode = mode;
  CVeloZephLev2MdApi* api = CVeloZephLev2MdApi::CreateZephLev2MdApi(sub_mode, count == 2 && objs[1] == Py_True);
  return Apis::adopt(api);
}

VELO_MODULE_FUNCTION(api_class_part(), CVeloZephLev2MdApi_GetApiVersion, METH_NOARGS)
(PyObject*, PyObject*) {
  const char* version = CVeloZephLev2MdApi::GetApiVersion();
  // A byte that is not valid UTF-8 does not make the call fail: 0xB0 on its own becomes the code
  // point U+DCB0, from which the same handler restores the byte.
  return PyUnicode_DecodeUTF8(version, static_cast<Py_ssize_t>(std::strlen(version)), "surrogateescape");
}

VELO_MODULE_FUNCTION(api_class_part(), CVeloZephLev2MdApi_Release, METH_O)
(PyObject*, PyObject* arg) { return Apis::release(arg, "CVeloZephLev2MdApi_Release"); }

VELO_MODULE_FUNCTION(api_class_part(), CVeloZephLev2MdApi_Init, METH_O)
(PyObject*, PyObject* arg) {
  // Under METH_O arg is the API object itself, whereas the functions made by VELO_L2_API_FUNCTION
  // hand over the whole argument tuple. Flag and body must change together.
  return Apis::call_operation("CVeloZephLev2MdApi_Init", &CVeloZephLev2MdApi::Init, arg);
}

VELO_MODULE_FUNCTION(api_class_part(), CVeloZephLev2MdApi_Join, METH_O)
(PyObject*, PyObject* arg) { return Apis::join(arg, "CVeloZephLev2MdApi_Join"); }

// Operation serves as the function's name, the name in error messages and the native member, so it
// must be spelled exactly as the API class declares it.
#define VELO_L2_API_FUNCTION(Operation)                                                    \
  VELO_MODULE_FUNCTION(api_class_part(), CVeloZephLev2MdApi_##Operation, METH_VARARGS)     \
  (PyObject*, PyObject* args) {                                                            \
    return Apis::call_operation("CVeloZephLev2MdApi_" #Operation, &CVeloZephLev2MdApi::Operation, args); \
  }                                                                                        \
  VELO_L2_SIGNATURE(Operation)
// The member must have the type ListOperation. All these functions share kListSignature, because
// their Python arguments have the same form whatever data they ask for.
#define VELO_L2_LIST_FUNCTION(Operation)                                                   \
  VELO_MODULE_FUNCTION(api_class_part(), CVeloZephLev2MdApi_##Operation, METH_VARARGS)     \
  (PyObject*, PyObject* args) {                                                            \
    return list_request("CVeloZephLev2MdApi_" #Operation, &CVeloZephLev2MdApi::Operation, args); \
  }                                                                                        \
  VELO_SIGNATURE(CVeloZephLev2MdApi_##Operation, kListSignature)

// These three go through the general call; RegisterSpi, next in order, is written out because it
// has a routine of its own in Apis.
VELO_L2_API_FUNCTION(RegisterFront)
VELO_L2_API_FUNCTION(RegisterNameServer)
VELO_L2_API_FUNCTION(RegisterMulticast)

VELO_MODULE_FUNCTION(api_class_part(), CVeloZephLev2MdApi_RegisterSpi, METH_VARARGS)
(PyObject*, PyObject* args) { return Apis::register_spi(args, "CVeloZephLev2MdApi_RegisterSpi"); }

// Each subscription is followed by its cancellation, and both take the same path through
// list_request. The login and logout requests at the end carry no code list and return to the
// general macro.
VELO_L2_LIST_FUNCTION(SubscribeMarketData)
VELO_L2_LIST_FUNCTION(UnSubscribeMarketData)
VELO_L2_LIST_FUNCTION(SubscribeIndex)
VELO_L2_LIST_FUNCTION(UnSubscribeIndex)
VELO_L2_LIST_FUNCTION(SubscribeTransaction)
VELO_L2_LIST_FUNCTION(UnSubscribeTransaction)
VELO_L2_LIST_FUNCTION(SubscribeOrderDetail)
VELO_L2_LIST_FUNCTION(UnSubscribeOrderDetail)
VELO_L2_LIST_FUNCTION(SubscribePHMarketData)
VELO_L2_LIST_FUNCTION(UnSubscribePHMarketData)
VELO_L2_LIST_FUNCTION(SubscribePHTransaction)
VELO_L2_LIST_FUNCTION(UnSubscribePHTransaction)
VELO_L2_LIST_FUNCTION(SubscribeResendTransaction)
VELO_L2_LIST_FUNCTION(UnSubscribeResendTransaction)
VELO_L2_LIST_FUNCTION(SubscribeResendOrderDetail)
VELO_L2_LIST_FUNCTION(UnSubscribeResendOrderDetail)
VELO_L2_API_FUNCTION(ReqUserLogin)
VELO_L2_API_FUNCTION(ReqUserLogout)

#undef VELO_L2_API_FUNCTION
#undef VELO_L2_LIST_FUNCTION
#undef VELO_L2_SIGNATURE

VELO_MODULE_FUNCTION(api_class_part(), CVeloZephLev2MdApi_swigregister, METH_O)
(PyObject*, PyObject* arg) { return velobind::register_class(md_api_type.get(), arg); }

}  // namespace depthgate
