/*
 * Turns Python arguments into native scalars and texts, and raises the errors for those that do
 * not fit. The integer conversions share one ranged reader, and the text conversions share
 * text_bytes, which accepts both a str and a char * pointer object. A conversion reports its
 * outcome as a Conv and clears the Python error it ran into, so raising is a separate step through
 * raise_argument_error or raise_overload_error. Unpacking differs: it sets its error itself and
 * returns -1.
 */
#include "binding/common/pyconvert.h"

#include <climits>
#include <cstring>

#include "binding/common/interpreterexit.h"
#include "binding/common/pyobjects.h"

namespace velobind {

Py_ssize_t unpack_arguments(PyObject* args, const char* name, Py_ssize_t min, Py_ssize_t max,
                            PyObject** objs) {
  // Empty for an exact count, null for a range whose wording is chosen later: with min 1 and max
  // 3, four arguments give "expected at most 3 arguments, got 4".
  const char* bound = min == max ? "" : nullptr;
  if (!args) {
    if (min == 0) return 0;
    PyErr_Format(PyExc_TypeError, "%s expected %s%d arguments, got none", name,
                 bound ? bound : "at least ", static_cast<int>(min));
    return -1;
  }
  if (!PyTuple_Check(args)) {
    PyErr_SetString(PyExc_SystemError, "UnpackTuple() argument list is not a tuple");
    return -1;
  }
  const Py_ssize_t count = PyTuple_GET_SIZE(args);
  if (count < min || count > max) {
    if (!bound) bound = count < min ? "at least " : "at most ";
    PyErr_Format(PyExc_TypeError, "%s expected %s%d arguments, got %d", name, bound,
                 static_cast<int>(count < min ? min : max), static_cast<int>(count));
    return -1;
  }
  // Entries of objs past count are left untouched, so the caller presets those of optional
  // arguments.
  for (Py_ssize_t i = 0; i < count; ++i) objs[i] = PyTuple_GET_ITEM(args, i);
  return count;
}

namespace {

// Reads an int within [low, high]; anything but an int is a type error.
Conv as_ranged(PyObject* obj, long long low, long long high, long long* value) {
  if (!PyLong_Check(obj)) return Conv::type_error;
  const long long v = PyLong_AsLongLong(obj);
  // -1 is both a valid value and the error mark, so only a pending error tells them apart; no
  // exception may be pending on entry, or a real -1 would read as overflow.
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return Conv::overflow;
  }
  if (v < low || v > high) return Conv::overflow;
  *value = v;
  return Conv::ok;
}

}  // namespace

Conv as_int(PyObject* obj, int* value) {
  long long v = 0;
  const Conv r = as_ranged(obj, INT_MIN, INT_MAX, &v);
  if (r == Conv::ok) *value = static_cast<int>(v);
  return r;
}

Conv as_short(PyObject* obj, short* value) {
  long long v = 0;
  const Conv r = as_ranged(obj, SHRT_MIN, SHRT_MAX, &v);
  if (r == Conv::ok) *value = static_cast<short>(v);
  return r;
}

Conv as_long_long(PyObject* obj, long long* value) {
  return as_ranged(obj, LLONG_MIN, LLONG_MAX, value);
}

Conv as_double(PyObject* obj, double* value) {
  if (PyFloat_Check(obj)) {
    *value = PyFloat_AsDouble(obj);
    return Conv::ok;
  }
  if (!PyLong_Check(obj)) return Conv::type_error;
  const double v = PyLong_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return Conv::type_error;  // an int too large for a double
  }
  *value = v;
  return Conv::ok;
}

Conv text_bytes(PyObject* obj, const char** bytes, std::size_t* length) {
  if (PyUnicode_Check(obj)) {
    Py_ssize_t size = 0;
    *bytes = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!*bytes) {
      PyErr_Clear();
      return Conv::type_error;
    }
    *length = static_cast<std::size_t>(size);
    return Conv::ok;
  }
  void* address = nullptr;
  // None converts to a null address with ok, which gives a null text of length 0 below.
  if (convert_pointer(obj, &address, char_pointer_type.get()) != PtrResult::ok)
    return Conv::type_error;
  *bytes = static_cast<const char*>(address);
  *length = *bytes ? std::strlen(*bytes) : 0;
  return Conv::ok;
}

Conv as_char(PyObject* obj, char* value) {
  const char* text = nullptr;
  std::size_t length = 0;
  // A longer text falls through to the integer reader, which answers type_error for it: "é" is two
  // UTF-8 bytes and fails so, while the int 200 is an overflow.
  if (text_bytes(obj, &text, &length) == Conv::ok && length <= 1) {
    *value = length ? text[0] : '\0';
    return Conv::ok;
  }
  long long v = 0;
  const Conv r = as_ranged(obj, SCHAR_MIN, SCHAR_MAX, &v);
  if (r == Conv::ok) *value = static_cast<char>(v);
  return r;
}

Conv TextArg::convert(PyObject* obj) {
  pointer_ = nullptr;
  const char* bytes = nullptr;
  std::size_t length = 0;
  const Conv r = text_bytes(obj, &bytes, &length);
  if (r != Conv::ok) return r;
  // The copy keeps get() valid after the str is gone, until the next convert; a pointer object's
  // text is not copied, so its memory must outlive the use.
  if (PyUnicode_Check(obj)) {  // a copy of the str's bytes
    storage_.assign(bytes, length);
    bytes = storage_.c_str();
  }
  pointer_ = bytes;
  return r;
}

void raise_argument_error(Conv result, const char* function, int argument, const char* type) {
  PyGILState_STATE state = ensure_lock();
  PyErr_Format(result == Conv::overflow ? PyExc_OverflowError : PyExc_TypeError,
               "in method '%s', argument %d of type '%s'", function, argument, type);
  PyGILState_Release(state);
}

void raise_overload_error(const char* name, const std::vector<std::string>& prototypes) {
  std::string message = "Wrong number or type of arguments for overloaded function '";
  message += name;
  message += "'.\n  Possible C/C++ prototypes are:\n";
  for (const std::string& prototype : prototypes) message += "    " + prototype + "\n";
  PyObject* pending = PyErr_Occurred();
  if (pending && PyErr_GivenExceptionMatches(pending, PyExc_TypeError)) {
    PyObject *type, *value, *traceback;
    // Fetching clears the pending error and hands over its references, so the formatting runs with
    // none set; if it fails, its own error stays as the one raised.
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* text = PyUnicode_FromFormat("%S\nAdditional information:\n%s",
                                          value ? value : Py_None, message.c_str());
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    if (text) {
      PyErr_SetObject(PyExc_TypeError, text);
      Py_DECREF(text);
    }
    return;
  }
  PyErr_SetString(PyExc_TypeError, message.c_str());
}

}  // namespace velobind
