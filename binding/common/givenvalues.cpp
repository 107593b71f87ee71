// The values a program set on a structure that its bytes no longer tell (givenvalues.h).
#include "binding/common/givenvalues.h"

#include <cstring>

namespace velobind {

using VeloBase::meta::Kind;

bool plain_value(const VeloBase::meta::MemberInfo& m, PyObject* value, const StoredValue& stored) {
  switch (m.kind) {
    case Kind::Text: {
      if (!PyUnicode_CheckExact(value) || !PyUnicode_IS_ASCII(value)) return false;
      const Py_ssize_t length = PyUnicode_GET_LENGTH(value);
      return length > 0 && !std::memchr(PyUnicode_DATA(value), 0, static_cast<std::size_t>(length));
    }
    case Kind::Char:
      return PyUnicode_CheckExact(value) && PyUnicode_GET_LENGTH(value) == 1 && stored.character != 0;
    case Kind::Short:
    case Kind::Int:
    case Kind::Int64:
      return PyLong_CheckExact(value) && stored.integer != 0;
    case Kind::Double:
      return (PyFloat_CheckExact(value) || PyLong_CheckExact(value)) && stored.real != 0;
    case Kind::UInt16:
      break;
  }
  return false;
}

bool remember_value(PointerObject* p, const VeloBase::meta::MemberInfo& m, PyObject* value,
                    const StoredValue& stored) {
  const bool plain = plain_value(m, value, stored);
  if (plain && !p->given) return true;
  PyObject* name = PyUnicode_InternFromString(m.name);
  if (!name) return false;
  bool done = true;
  if (plain) {
    if (PyDict_DelItem(p->given, name) < 0) {
      if (PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
      else done = false;
    }
  } else {
    if (!p->given) p->given = PyDict_New();
    done = p->given && PyDict_SetItem(p->given, name, value) == 0;
  }
  Py_DECREF(name);
  return done;
}

namespace {

PyObject* given_values(PyObject*, PyObject* structure) {
  FoundPointer found(structure);
  const PointerObject* p = found.get();
  if (!p || !p->given || PyDict_GET_SIZE(p->given) == 0) Py_RETURN_NONE;
  return PyDict_Copy(p->given);
}

}  // namespace

PyObject* given_values_function() {
  static PyMethodDef definition = {
      "given_values", given_values, METH_O,
      "given_values(structure): the values set on the structure that its bytes do not tell as "
      "given ({member: value}), or None."};
  return PyCFunction_New(&definition, nullptr);
}

}  // namespace velobind
