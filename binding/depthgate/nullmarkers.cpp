// set_null and is_null of _depthgate.
#include "binding/common/nullmarkers.h"
#include "binding/depthgate/parts.h"
#include "binding/depthgate/traits.h"

namespace depthgate {

VELO_MODULE_FUNCTION(null_marker_part(), set_null, METH_VARARGS)
(PyObject*, PyObject* args) {
  // The policy is the same object that is_null passes below, so an edit to Traits::kNullMarkers
  // reaches both functions at once.
  return velobind::python_set_null(args, VELO_L2_NAMESPACE_TEXT, Traits::kNullMarkers);
}

VELO_MODULE_FUNCTION(null_marker_part(), is_null, METH_VARARGS)
(PyObject*, PyObject* args) {
  return velobind::python_is_null(args, VELO_L2_NAMESPACE_TEXT, Traits::kNullMarkers);
}

}  // namespace depthgate
