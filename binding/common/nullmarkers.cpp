/*
 * Lets Python store and test the "no value" markers, choosing among C++ overloads at run time.
 * Each call unpacks one argument and tries the conversions in a fixed order; the first that fits
 * decides the type, and with it the marker, and if none fits an overload error listing the
 * prototypes is raised. The store or comparison itself touches only C++ data, so the interpreter
 * lock can be released around it unless the policy keeps it. The same markers are also offered to
 * Python as read-only variables.
 */
#include "binding/common/nullmarkers.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "binding/common/globalvars.h"
#include "binding/common/interpreterexit.h"
#include "binding/common/lockrelease.h"
#include "binding/common/pyconvert.h"
#include "binding/common/pyobjects.h"

namespace velobind {

// A null pointer and an empty text count as null. Only the space character is skipped, so a tab
// makes the text non-null: "  " is null and " a" is not.
bool is_null(const char* text) {
  if (!text) return true;
  for (; *text; ++text)
    if (*text != ' ') return false;
  return true;
}

namespace {

// The overload failure of set_null or is_null, whose prototypes name the
// API's namespace.
void raise_null_overload(const char* ns, const char* function,
                         std::initializer_list<const char*> parameters) {
  std::vector<std::string> prototypes;
  for (const char* parameter : parameters)
    prototypes.push_back(std::string(ns) + "::" + function + "(" + parameter + ")");
  raise_overload_error(function, prototypes);
}

void raise_set_null_overload(const char* ns) {
  raise_null_overload(ns, "set_null",
                      {"int &", "double &", "char &", "short &", "long long &", "char *"});
}

void raise_is_null_overload(const char* ns, bool by_value) {
  if (by_value)
    raise_null_overload(ns, "is_null", {"int", "double", "char", "short", "long long", "char const *"});
  else
    raise_null_overload(ns, "is_null", {"int const &", "double const &", "char const &",
                                        "short const &", "long long const &", "char const *"});
}

// Stores the marker through a pointer object of T's pointer type; false when
// obj is not one.
template <typename T>
bool set_through(PyObject* obj, TypeSlot& slot, const char* type_text, bool hold_lock,
                 PyObject** result) {
  // A return of true means the call is settled, either with None in *result or with an error set
  // and *result null; only false lets the caller try the next type.
  void* address = nullptr;
  const PtrResult found = convert_pointer(obj, &address, slot.get(), kPtrNoNone);
  if (found == PtrResult::mismatch) return false;
  if (!address) {
    const std::string message = std::string("invalid null reference in method 'set_null', argument 1 of type '") +
                                type_text + "'";
    PyGILState_STATE state = ensure_lock();
    PyErr_SetString(PyExc_ValueError, message.c_str());
    PyGILState_Release(state);
    *result = nullptr;
    return true;
  }
  {
    // The inner scope takes the lock back before Py_None is touched, as reference counts may
    // change only with the lock held.
    LockRelease unlocked(hold_lock);
    set_null(*static_cast<T*>(address));
  }
  *result = Py_NewRef(Py_None);
  return true;
}

PyObject* bool_result(bool value) { return PyBool_FromLong(value); }

// Carries the answer out of the unlocked scope in a plain bool, because the Python object may be
// made only once the lock is back.
template <typename T>
PyObject* compare(const T& value, bool hold_lock) {
  bool null = false;
  {
    LockRelease unlocked(hold_lock);
    null = is_null(value);
  }
  return bool_result(null);
}

PyObject* null_int_getter(const void*) { return PyLong_FromLong(INT_NULL_VAL); }
PyObject* null_float_getter(const void*) { return PyFloat_FromDouble(FLOAT_NULL_VAL); }
PyObject* null_char_getter(const void*) {
  // Passing the length keeps the NUL: Python sees a str of one character, not an empty one.
  return PyUnicode_DecodeUTF8(&CHAR_NULL_VAL, 1, "surrogateescape");
}
PyObject* null_word_getter(const void*) { return PyLong_FromLong(WORD_NULL_VAL); }
PyObject* null_long_getter(const void*) { return PyLong_FromLongLong(LONG_NULL_VAL); }

}  // namespace

PyObject* python_set_null(PyObject* args, const char* api_namespace, const NullMarkerPolicy& policy) {
  const bool hold = policy.hold_lock;
  PyObject* arg = nullptr;
  if (unpack_arguments(args, "set_null", 0, 1, &arg) != 1) {
    raise_set_null_overload(api_namespace);
    return nullptr;
  }
  // The pointer overloads read the pointer object of the one lookup.
  const FoundPointer found(arg);
  PyObject* result = nullptr;
  if (PyObject* pointer = found.object();
      pointer && (set_through<int>(pointer, int_pointer_type, "int &", hold, &result) ||
                  set_through<double>(pointer, double_pointer_type, "double &", hold, &result) ||
                  set_through<char>(pointer, char_pointer_type, "char &", hold, &result) ||
                  set_through<short>(pointer, short_pointer_type, "short &", hold, &result) ||
                  set_through<long long>(pointer, long_long_pointer_type, "long long &", hold, &result)))
    return result;
  // The text overload works on a copy of the str, so nothing visible changes.
  // None has no text to make null.
  if (PyUnicode_Check(arg)) {
    TextArg text;
    if (text.convert(arg) == Conv::ok) Py_RETURN_NONE;
  }
  if (arg == Py_None && policy.none == NoneText::nothing) Py_RETURN_NONE;
  raise_set_null_overload(api_namespace);
  return nullptr;
}

PyObject* python_is_null(PyObject* args, const char* api_namespace, const NullMarkerPolicy& policy) {
  const bool hold = policy.hold_lock;
  PyObject* arg = nullptr;
  if (unpack_arguments(args, "is_null", 0, 1, &arg) != 1) {
    raise_is_null_overload(api_namespace, policy.is_null_by_value);
    return nullptr;
  }
  short s = 0;
  int i = 0;
  long long ll = 0;
  double d = 0;
  char c = 0;
  // The order picks the marker. A value taken as a short is null at 32767 and nowhere else,
  // although 32767 is an ordinary value for an int; trying int first would change the answer for
  // it.
  if (as_short(arg, &s) == Conv::ok) return compare(s, hold);
  if (as_int(arg, &i) == Conv::ok) return compare(i, hold);
  if (as_long_long(arg, &ll) == Conv::ok) return compare(ll, hold);
  if (as_double(arg, &d) == Conv::ok) return compare(d, hold);
  // A text: a str, None, or the char * pointer object of the one lookup, which
  // both text overloads read.
  std::optional<FoundPointer> found;
  PyObject* text_arg = arg;
  // A lookup that finds no pointer object leaves text_arg null, which skips both text overloads
  // and ends in the overload error.
  if (!PyUnicode_Check(arg) && arg != Py_None) text_arg = found.emplace(arg).object();
  // The char overload comes before the text one, and the two disagree on a blank: taken as a char
  // it differs from NUL and is not null, taken as a text it is null.
  if (text_arg && as_char(text_arg, &c) == Conv::ok) return compare(c, hold);
  TextArg text;
  if (text_arg && text.convert(text_arg) == Conv::ok) return compare(text.get(), hold);
  raise_is_null_overload(api_namespace, policy.is_null_by_value);
  return nullptr;
}

bool add_null_markers(PyObject* variables) {
  return add_variable(variables, "INT_NULL_VAL", null_int_getter, read_only) &&
         add_variable(variables, "FLOAT_NULL_VAL", null_float_getter, read_only) &&
         add_variable(variables, "CHAR_NULL_VAL", null_char_getter, read_only) &&
         add_variable(variables, "WORD_NULL_VAL", null_word_getter, read_only) &&
         add_variable(variables, "LONG_NULL_VAL", null_long_getter, read_only);
}

}  // namespace velobind
