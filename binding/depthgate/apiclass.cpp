// Module functions of the API class CVeloZephLev2MdApi, in table order:
// GetApiVersion and _swigregister.
#include "binding/depthgate/parts.h"

namespace depthgate {

VELO_MODULE_FUNCTION(api_class_part(), CVeloZephLev2MdApi_GetApiVersion, METH_NOARGS)
(PyObject*, PyObject*) {
  static constexpr char kVersion[] = VELO_L2_VERSION_TEXT;
  return PyUnicode_DecodeUTF8(kVersion, sizeof kVersion - 1, "surrogateescape");
}

VELO_MODULE_FUNCTION(api_class_part(), CVeloZephLev2MdApi_swigregister, METH_O)
(PyObject*, PyObject* arg) { return velobind::register_class(md_api_type.get(), arg); }

}  // namespace depthgate
