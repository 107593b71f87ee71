#pragma once
// The values a program set on a structure that the structure's bytes no
// longer tell: a setter converts what it is given (True to 1.0, a code-set
// member to its code, a text cut at its first NUL or without the characters
// GB2312 has none of, None to an empty text), so the bytes alone cannot show
// what the program meant. The proxy of the structure keeps such values, as
// given, by member name; the client's checks of a structure the program
// built read them (the module's "_classes"["given_values"]) and hold them to
// the rules keyword values are held to.
//
// A value is kept unless it is plain: a str of ASCII characters without NUL
// for a text, a str of one character other than NUL for a one-byte member,
// an int for an integer member, an int or a float for a floating-point one,
// none of them zero or empty (a member set to zero reads as one never set).
// Setting a plain value drops what was kept for the member.
//
// A kept value may lead back to its structure (an object that holds the
// structure, say): the proxy shows its kept values to the garbage collector,
// so such a cycle is collected as any other (pyobjects.h).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "binding/common/pyobjects.h"
#include "fields/member_meta.h"

namespace velobind {

// Whether `value` is plain in the sense above, by the member's kind and what
// the setter stored of it. A str of ASCII characters converts byte for byte
// and stops at a NUL, so its converted length tells whether it holds one.
// They run no Python code.
inline bool plain_text(PyObject* value, std::size_t text_length) {
  return PyUnicode_CheckExact(value) && PyUnicode_IS_ASCII(value) && text_length != 0 &&
         static_cast<std::size_t>(PyUnicode_GET_LENGTH(value)) == text_length;
}
inline bool plain_char(PyObject* value, char character) {
  return PyUnicode_CheckExact(value) && PyUnicode_GET_LENGTH(value) == 1 && character != 0;
}
inline bool plain_integer(PyObject* value, long long integer) {
  return PyLong_CheckExact(value) && integer != 0;
}
inline bool plain_real(PyObject* value, double real) {
  return (PyFloat_CheckExact(value) || PyLong_CheckExact(value)) && real != 0;
}

// Whether a setter's plain value leaves p's kept values as they are: p keeps
// nothing for member number `index`.
inline bool nothing_kept_for(const PointerObject* p, std::size_t index) {
  return !p->given || (index < 64 && !(p->given_members & (1ULL << index)));
}

// Keeps `value` on p for member m, the structure's member number `index`,
// under `key` (its name, interned: made on first use into *key and kept), or
// drops what p kept for it when the value is plain (`plain`: whether it is).
// The value it replaces is let go of last, after every write to p: its
// release may run Python code that lets go of p itself. False with a Python
// error (no memory).
bool remember_value(PointerObject* p, const VeloBase::meta::MemberInfo& m, std::size_t index, PyObject** key,
                    PyObject* value, bool plain);

// What a proxy keeps, held by strong references in one step that runs no
// Python code (so it is what the proxy kept at the moment the structure's
// bytes were read beside it), then given to another proxy: the proxy of a
// copy of the structure (structures.h, copy_structure_object). The holding
// allocates no Python object; giving makes the new proxy's dictionary.
class KeptValues {
 public:
  // Holds what p keeps; false with a Python error (no memory), holding nothing.
  bool hold(const PointerObject* p);
  // Makes `to`, a proxy that keeps nothing, keep what was held. False with a
  // Python error (no memory).
  bool give(PointerObject* to) const;
  // Lets go of what was held (which may run Python code: a value's release).
  ~KeptValues();

  KeptValues() = default;
  KeptValues(const KeptValues&) = delete;
  KeptValues& operator=(const KeptValues&) = delete;

 private:
  PyObject** items_ = nullptr;  // key, value, key, value, ...
  Py_ssize_t count_ = 0;         // pairs
  unsigned long long members_ = 0;
};

// The module function "given_values(structure)": a new dictionary of the
// values kept for the structure behind the argument (its "this"), None when
// none are kept or the argument holds no structure. New reference.
PyObject* given_values_function();

}  // namespace velobind
