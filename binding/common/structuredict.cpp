// A structure's members as a new dictionary, for the callbacks that take dictionaries.
#include <cstring>
#include <unordered_map>
#include <vector>

#include "binding/common/structures.h"
#include "binding/common/textconv.h"

namespace velobind {

using meta::Kind;

namespace {

// A structure's dictionary keys, made once (interned, their hashes cached) and
// kept for the life of the interpreter.
const std::vector<PyObject*>& dict_keys(const meta::StructInfo& info) {
  static auto* keys = new std::unordered_map<const meta::StructInfo*, std::vector<PyObject*>>;
  auto [it, made] = keys->try_emplace(&info);
  if (made) {
    for (const meta::MemberInfo& m : info.member_list()) {
      PyObject* key = PyUnicode_InternFromString(m.name);
      if (!key) {
        for (PyObject* k : it->second) Py_DECREF(k);
        keys->erase(it);
        static const std::vector<PyObject*> none;
        return none;
      }
      it->second.push_back(key);
    }
  }
  return it->second;
}

template <class T>
T dict_scalar(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

PyObject* structure_dict(const meta::StructInfo& info, const void* structure,
                         PyObject* (*make_char)(const char* c)) {
  if (!structure) Py_RETURN_NONE;
  const std::vector<PyObject*>& keys = dict_keys(info);
  if (keys.size() != info.member_count) return nullptr;
  // The structure is the caller's own for the call: read without a copy lock.
  PyObject* dict = PyDict_New();
  const char* base = static_cast<const char*>(structure);
  std::size_t i = 0;
  for (const meta::MemberInfo& m : info.member_list()) {
    if (!dict) break;
    const char* at = base + m.offset;
    PyObject* value = nullptr;
    switch (m.kind) {
      case Kind::Text:
        // Decoded strictly: a text that is not UTF-8 fails the callback.
        value = text_member(at, m.size, kMaxConvertedBytes, nullptr);
        break;
      case Kind::Char: value = make_char(at); break;
      case Kind::Short: value = PyLong_FromLong(dict_scalar<short>(at)); break;
      case Kind::Int: value = PyLong_FromLong(dict_scalar<int>(at)); break;
      case Kind::Int64: value = PyLong_FromLongLong(dict_scalar<long long>(at)); break;
      case Kind::Double: value = PyFloat_FromDouble(dict_scalar<double>(at)); break;
      case Kind::UInt16: value = PyLong_FromLong(dict_scalar<unsigned short>(at)); break;
    }
    if (!value || PyDict_SetItem(dict, keys[i], value) < 0) Py_CLEAR(dict);
    Py_XDECREF(value);
    ++i;
  }
  return dict;
}

}  // namespace velobind
