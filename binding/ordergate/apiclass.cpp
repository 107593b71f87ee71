// Module functions of the API class CVeloZephTraderApi.
#include <string>

#include "binding/common/textconv.h"
#include "binding/ordergate/parts.h"

namespace ordergate {
namespace {

// The version text of the order-entry API.
const char* api_version() { return "4.0.3_20220222.17:32:44"; }

}  // namespace

VELO_MODULE_FUNCTION(api_class_part(), CVeloZephTraderApi_GetApiVersion, METH_NOARGS)
(PyObject*, PyObject*) {
  PyThreadState* thread = PyEval_SaveThread();
  const std::string version = velobind::gb2312ToUtf8(api_version());
  PyEval_RestoreThread(thread);
  return PyUnicode_DecodeUTF8(version.data(), static_cast<Py_ssize_t>(version.size()),
                              "surrogateescape");
}

}  // namespace ordergate
