#pragma once
// Records made natively: the client's immutable record of a structure (a named
// tuple of its members in member order, `zephgate.records`) filled from the
// native structure in one call, from the same member list that makes the
// structure's class, its dictionary and its stubs. No Python code runs per
// member: numbers are read as they are, a text is converted and decoded as the
// module decodes it, and a one-byte member is looked up in a table of 256
// values made once per maker (its code set's member where the code is one of
// the set, else the raw code as the module reads it).
//
// The module exports the maker's factory as _classes["record_maker"]:
//
//   make = _classes["record_maker"](structure_name, record_class, coded)
//   record = make(structure)      # a structure of that class (or its proxy)
//
// where `coded` maps a member's index to its code set's lookup (code -> member,
// keyed by the one-character str for a module whose callbacks read structures,
// by the one-byte bytes for one whose callbacks take dictionaries).
//
// A callback object whose class has the attribute "_native_records", a dict
// {structure name: maker of this module}, receives from its director the
// record that the maker makes where the callback would be lent a structure (or
// given a dictionary): nothing is lent, and the record outlives the call. The
// table is read once, when the director is made.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <unordered_map>

#include "fields/member_meta.h"

namespace velobind {

namespace meta = ::VeloBase::meta;

// How a module's records read texts and one-byte members: as its structures'
// members read from Python (texts by the module's access policy, decoded with
// surrogateescape; a one-byte member a one-character str, surrogateescape), or
// as the client reads the dictionaries its callbacks take (texts decoded
// strictly; a one-byte member decoded as Latin-1).
enum class RecordForm { structure, dict };

// The factory above (new reference), or null with an error. Lock held.
PyObject* record_maker_factory(RecordForm form);

// An instance of a record class (a subclass of tuple: a named tuple, or a
// book that holds a record) of `count` items, as tuple.__new__(type, values)
// makes it, each item set by fill(items) with PyTuple_SET_ITEM (false with an
// error: nothing made). A new reference, or null with an error. Lock held.
//
// Below 3.14 the class's own allocation (a tuple of `count` empty items,
// tracked by the collector, which skips the empty ones) is filled in place,
// without the tuple of values tuple.__new__ copies; from 3.14 on a tuple
// caches its hash, which only the tuple's own constructor sets up, so the
// instance is made by it. A record holds numbers, texts, the members of its
// code sets and other such records, none of which refers back to it: it can
// be in no reference cycle, and is left out of the cycle collector's walks
// (as the interpreter leaves out a plain tuple of values that cannot be in
// one), unless its class gives it a dictionary, which could hold anything. A
// feed makes records by the hundred thousand a second, and many wait in a
// stream at a time.
template <class Fill>
PyObject* new_record(PyTypeObject* type, Py_ssize_t count, Fill&& fill) {
#if PY_VERSION_HEX < 0x030E0000
  PyObject* record = type->tp_alloc(type, count);
  if (!record) return nullptr;
  if (!fill(record)) {
    Py_DECREF(record);
    return nullptr;
  }
#else
  PyObject* values = PyTuple_New(count);
  if (!values) return nullptr;
  if (!fill(values)) {
    Py_DECREF(values);
    return nullptr;
  }
  PyObject* arguments = PyTuple_Pack(1, values);
  Py_DECREF(values);
  if (!arguments) return nullptr;
  PyObject* record = PyTuple_Type.tp_new(type, arguments, nullptr);
  Py_DECREF(arguments);
  if (!record) return nullptr;
#endif
  if (type->tp_dictoffset == 0 && PyObject_GC_IsTracked(record)) PyObject_GC_UnTrack(record);
  return record;
}

// The makers a callback object's class asks for. Lock held for every call.
class RecordMakers {
 public:
  RecordMakers() = default;
  ~RecordMakers() = default;  // the owner calls clear() with the lock held
  RecordMakers(const RecordMakers&) = delete;
  RecordMakers& operator=(const RecordMakers&) = delete;

  // Reads the attribute "_native_records" of self's class: false with an error
  // when it is there and not a dict of this module's makers by structure name.
  bool load(PyObject* self);
  void clear();
  bool empty() const { return makers_.empty(); }
  // The record of *structure (None for null) by its maker: a new reference,
  // or null with an error. `found` is false, and nothing is made, when the
  // class asked for no maker of the structure.
  PyObject* make(const meta::StructInfo& info, const void* structure, bool& found) const;

 private:
  std::unordered_map<const meta::StructInfo*, PyObject*> makers_;  // strong references
};

}  // namespace velobind
