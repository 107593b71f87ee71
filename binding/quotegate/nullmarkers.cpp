// set_null and is_null of _quotegate.
#include "binding/common/nullmarkers.h"
#include "binding/quotegate/parts.h"

namespace quotegate {

VELO_MODULE_FUNCTION(null_marker_part(), set_null, METH_VARARGS)
(PyObject*, PyObject* args) {
  // None stands for a null text, which has nothing to write to.
  return velobind::python_set_null(args, VELO_LEV1_NAMESPACE_TEXT, velobind::NoneText::nothing);
}

VELO_MODULE_FUNCTION(null_marker_part(), is_null, METH_VARARGS)
(PyObject*, PyObject* args) { return velobind::python_is_null(args, VELO_LEV1_NAMESPACE_TEXT); }

}  // namespace quotegate
