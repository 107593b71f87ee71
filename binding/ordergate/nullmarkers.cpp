// set_null and is_null of _ordergate.
#include "binding/common/nullmarkers.h"
#include "binding/ordergate/parts.h"

namespace ordergate {

// Adds only this binding's namespace text to the arguments; being defined before is_null also puts
// its row first in the method table.
VELO_MODULE_FUNCTION(null_marker_part(), set_null, METH_VARARGS)
(PyObject*, PyObject* args) { return velobind::python_set_null(args, VELO_ORDER_NAMESPACE_TEXT); }

VELO_MODULE_FUNCTION(null_marker_part(), is_null, METH_VARARGS)
(PyObject*, PyObject* args) { return velobind::python_is_null(args, VELO_ORDER_NAMESPACE_TEXT); }

}  // namespace ordergate
