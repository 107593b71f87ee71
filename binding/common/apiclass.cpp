/*
 * Converts a callback argument through convert_pointer and turns a failed result into a pending
 * Python exception, so a caller only has to return on false.
 */
#include "binding/common/apiclass.h"

namespace velobind {

bool callback_argument(PyObject* obj, void** native, TypeDescriptor* type, const char* function,
                       int argument, int flags) {
  *native = nullptr;
  // A null obj never reaches convert_pointer: it counts as a mismatch and ends in the type error
  // below.
  const PtrResult r = obj ? convert_pointer(obj, native, type, flags) : PtrResult::mismatch;
  if (r == PtrResult::ok) return true;
  if (r == PtrResult::detached)
    PyErr_Format(PyExc_ReferenceError, "in method '%s', argument %d of type '%s': the callback object was deleted",
                 function, argument, type->display);
  else
    raise_argument_error(Conv::type_error, function, argument, type->display);
  return false;
}

}  // namespace velobind
