#pragma once
// Argument handling shared by the module functions of the bindings: argument
// tuples, the conversions of Python values to native scalars and texts, and
// the error texts.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <vector>

namespace velobind {

// Unpacks an argument tuple of min..max items into objs (borrowed). Returns
// the count, or -1 with SystemError "UnpackTuple() argument list is not a
// tuple" or TypeError "<name> expected [at least |at most ]<n> arguments, got <k>".
Py_ssize_t unpack_arguments(PyObject* args, const char* name, Py_ssize_t min, Py_ssize_t max,
                            PyObject** objs);

// Outcome of a conversion; the conversions themselves raise nothing.
enum class Conv { ok, type_error, overflow };

Conv as_int(PyObject* obj, int* value);              // int (bool too), 32-bit range
Conv as_short(PyObject* obj, short* value);          // int in -32768..32767
Conv as_long_long(PyObject* obj, long long* value);  // int in the 64-bit range
Conv as_double(PyObject* obj, double* value);        // float, or an int a double holds
// One character: a str of at most one UTF-8 byte (the empty str and None give
// NUL), a char * pointer object whose text has at most one byte, or an int in
// -128..127 (else overflow).
Conv as_char(PyObject* obj, char* value);

// The bytes of a text, not copied: a str's UTF-8 (kept by the str), or the
// text of a char * pointer object up to its NUL (null and empty for a null
// pointer or None). Lone surrogates and every other type fail.
Conv text_bytes(PyObject* obj, const char** bytes, std::size_t* length);

// A text argument: a str as its UTF-8 bytes (copied), a char * pointer object
// as its address, None as null. Lone surrogates and every other type fail.
class TextArg {
 public:
  Conv convert(PyObject* obj);
  const char* get() const { return pointer_; }

 private:
  std::string storage_;
  const char* pointer_ = nullptr;
};

// Raises TypeError (type_error) or OverflowError (overflow) with
// "in method '<function>', argument <n> of type '<type>'".
void raise_argument_error(Conv result, const char* function, int argument, const char* type);

// Raises the overload failure of an overloaded function: TypeError with
// "Wrong number or type of arguments for overloaded function '<name>'." and the
// prototypes. A pending TypeError (the count error) is kept and extended with
// "\nAdditional information:\n"; any other pending error is replaced.
void raise_overload_error(const char* name, const std::vector<std::string>& prototypes);

}  // namespace velobind
