// Module functions of the API class CVeloZephXMdApi, in table order:
// GetApiVersion and _swigregister.
#include "binding/quotegate/parts.h"

namespace quotegate {

VELO_MODULE_FUNCTION(api_class_part(), CVeloZephXMdApi_GetApiVersion, METH_NOARGS)
(PyObject*, PyObject*) {
  static constexpr char kVersion[] = VELO_LEV1_VERSION_TEXT;
  return PyUnicode_DecodeUTF8(kVersion, sizeof kVersion - 1, "surrogateescape");
}

VELO_MODULE_FUNCTION(api_class_part(), CVeloZephXMdApi_swigregister, METH_O)
(PyObject*, PyObject* arg) { return velobind::register_class(md_api_type.get(), arg); }

}  // namespace quotegate
