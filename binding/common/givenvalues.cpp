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

bool remember_value(PointerObject* p, const VeloBase::meta::MemberInfo& m, std::size_t index, PyObject** key,
                    PyObject* value, const StoredValue& stored) {
  const bool plain = plain_value(m, value, stored);
  // Members past the 64 the proxy marks are looked up in the dictionary.
  const unsigned long long bit = index < 64 ? 1ULL << index : 0;
  if (plain && (!p->given || (bit && !(p->given_members & bit)))) return true;
  if (!*key && !(*key = PyUnicode_InternFromString(m.name))) return false;
  if (plain) {
    p->given_members &= ~bit;
    const int kept = PyDict_Contains(p->given, *key);
    return kept == 0 || (kept == 1 && PyDict_DelItem(p->given, *key) == 0);
  }
  if (!p->given && !(p->given = PyDict_New())) return false;
  if (PyDict_SetItem(p->given, *key, value) < 0) return false;
  p->given_members |= bit;
  return true;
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
