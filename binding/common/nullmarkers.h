#pragma once
// Null markers: the values that stand for "no value" in a member of an API
// structure, with set_null and is_null, and the Python side of both.
#include <cfloat>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velobind {

inline constexpr int INT_NULL_VAL = 2147483647;
inline constexpr double FLOAT_NULL_VAL = DBL_MAX;
inline constexpr char CHAR_NULL_VAL = '\0';
inline constexpr short WORD_NULL_VAL = 32767;
inline constexpr long long LONG_NULL_VAL = 9223372036854775807LL;

inline void set_null(int& v) { v = INT_NULL_VAL; }
inline void set_null(double& v) { v = FLOAT_NULL_VAL; }
inline void set_null(char& v) { v = CHAR_NULL_VAL; }
inline void set_null(short& v) { v = WORD_NULL_VAL; }
inline void set_null(long long& v) { v = LONG_NULL_VAL; }
// A null text: its first byte becomes NUL.
inline void set_null(char* text) {
  if (text) text[0] = '\0';
}

inline bool is_null(const int& v) { return v == INT_NULL_VAL; }
inline bool is_null(const double& v) { return v == FLOAT_NULL_VAL; }  // exact: NaN is not null
inline bool is_null(const char& v) { return v == CHAR_NULL_VAL; }
inline bool is_null(const short& v) { return v == WORD_NULL_VAL; }
inline bool is_null(const long long& v) { return v == LONG_NULL_VAL; }
// A text is null when it holds nothing but blanks before its first NUL.
bool is_null(const char* text);

// What set_null does with None, a text with nothing to make null: refuse it
// with the overload failure, or return None without writing anything.
enum class NoneText { overload_error, nothing };

// Where the set_null and is_null of modules differ.
struct NullMarkerPolicy {
  NoneText none = NoneText::overload_error;
  // Keep the interpreter lock through the store or the comparison instead of
  // releasing it around them.
  bool hold_lock = false;
  // is_null's overloads take their scalars by value ("is_null(int)") rather
  // than by constant reference ("is_null(int const &)") in the overload text.
  bool is_null_by_value = false;
};

// The Python functions set_null and is_null (argument tuple of one value).
// api_namespace names the API's namespace in the overload messages
// (the namespace text of its identity header).
PyObject* python_set_null(PyObject* args, const char* api_namespace, const NullMarkerPolicy& policy);
inline PyObject* python_set_null(PyObject* args, const char* api_namespace, NoneText none) {
  return python_set_null(args, api_namespace, NullMarkerPolicy{none});
}
inline PyObject* python_set_null(PyObject* args, const char* api_namespace) {
  return python_set_null(args, api_namespace, NoneText::overload_error);
}
PyObject* python_is_null(PyObject* args, const char* api_namespace, const NullMarkerPolicy& policy);
inline PyObject* python_is_null(PyObject* args, const char* api_namespace) {
  return python_is_null(args, api_namespace, NullMarkerPolicy{});
}

// Registers INT_NULL_VAL, FLOAT_NULL_VAL, CHAR_NULL_VAL, WORD_NULL_VAL and
// LONG_NULL_VAL, in this order, as read-only variables.
bool add_null_markers(PyObject* variables);

}  // namespace velobind
