// The values a program set on a structure that its bytes no longer tell (givenvalues.h).
#include "binding/common/givenvalues.h"

namespace velobind {

bool remember_value(PointerObject* p, const VeloBase::meta::MemberInfo& m, std::size_t index, PyObject** key,
                    PyObject* value, bool plain) {
  if (plain && nothing_kept_for(p, index)) return true;
  if (!*key && !(*key = PyUnicode_InternFromString(m.name))) return false;
  // Members past the 64 the proxy marks are looked up in the dictionary.
  const unsigned long long bit = index < 64 ? 1ULL << index : 0;
  // What the proxy keeps for the member now. An interned str key: the lookup
  // runs no Python code.
  PyObject* old = p->given ? PyDict_GetItemWithError(p->given, *key) : nullptr;
  if (!old && PyErr_Occurred()) return false;
  if (plain ? !old : old == value) {  // nothing changes (the same object kept again, say)
    if (plain) p->given_members &= ~bit;
    return true;
  }
  // Held until every write below is done: the release of the value replaced
  // may run Python code (its __del__) that lets go of the proxy, and with it
  // of the dictionary; a new dictionary may start a collection whose
  // finalizers do the same.
  Py_INCREF(reinterpret_cast<PyObject*>(p));
  Py_XINCREF(old);
  bool done;
  if (plain) {
    p->given_members &= ~bit;
    done = PyDict_DelItem(p->given, *key) == 0;
  } else {
    if (!p->given) {
      // Made with the collector off: a collection's finalizers run Python
      // code, which may give the lock to another thread, and that thread
      // would find the member's new bytes without the value kept for them
      // (a copy of the structure taken then would hold the bytes alone).
      const int collecting = PyGC_Disable();
      PyObject* made = PyDict_New();
      if (collecting) PyGC_Enable();
      if (made && !p->given) {
        p->given = made;
        track_pointer_object(p);
      } else {
        Py_XDECREF(made);  // none made, or one made meanwhile
      }
    }
    done = p->given && PyDict_SetItem(p->given, *key, value) == 0;
    if (done) p->given_members |= bit;
  }
  // The value replaced, then the proxy, let go of last.
  Py_XDECREF(old);
  Py_DECREF(reinterpret_cast<PyObject*>(p));
  return done;
}

bool KeptValues::hold(const PointerObject* p) {
  if (!p->given || PyDict_GET_SIZE(p->given) == 0) return true;
  // Python's allocator (not an object's): no collection, no Python code.
  items_ = PyMem_New(PyObject*, 2 * static_cast<std::size_t>(PyDict_GET_SIZE(p->given)));
  if (!items_) {
    PyErr_NoMemory();
    return false;
  }
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(p->given, &position, &key, &value)) {
    items_[2 * count_] = Py_NewRef(key);
    items_[2 * count_ + 1] = Py_NewRef(value);
    ++count_;
  }
  members_ = p->given_members;
  return true;
}

bool KeptValues::give(PointerObject* to) const {
  if (count_ == 0) return true;
  PyObject* kept = PyDict_New();
  if (!kept) return false;
  for (Py_ssize_t i = 0; i < count_; ++i) {
    if (PyDict_SetItem(kept, items_[2 * i], items_[2 * i + 1]) != 0) {
      Py_DECREF(kept);
      return false;
    }
  }
  to->given = kept;
  to->given_members = members_;
  track_pointer_object(to);
  return true;
}

KeptValues::~KeptValues() {
  for (Py_ssize_t i = 0; i < 2 * count_; ++i) Py_DECREF(items_[i]);
  PyMem_Free(items_);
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
