// The native record makers (recordmaker.h): a Python type whose instances make
// one structure's records, its factory, and the makers a callback object asks for.
#include "binding/common/recordmaker.h"
#include "binding/common/statictype.h"

#include <array>
#include <cstring>
#include <string>

#include "binding/common/structures.h"
#include "binding/common/textconv.h"

namespace velobind {

using meta::Kind;

namespace {

constexpr const char* kFactoryName = "record_maker";

// What one value of a one-byte member is, by byte: 256 strong references.
using CharTable = std::array<PyObject*, 256>;

// A one-byte member's raw code as the form reads it (new reference).
PyObject* raw_code(RecordForm form, unsigned char byte) {
  const char c = static_cast<char>(byte);
  if (form == RecordForm::dict) return PyUnicode_DecodeLatin1(&c, 1, nullptr);
  return PyUnicode_DecodeUTF8(&c, 1, "surrogateescape");
}

// The raw codes of a form, made once and kept for the life of the process.
const CharTable* raw_codes(RecordForm form) {
  static CharTable* tables[2] = {};
  CharTable*& table = tables[form == RecordForm::dict ? 1 : 0];
  if (table) return table;
  auto* made = new CharTable{};
  for (int b = 0; b < 256; ++b) {
    (*made)[b] = raw_code(form, static_cast<unsigned char>(b));
    if (!(*made)[b]) {
      for (PyObject* value : *made) Py_XDECREF(value);
      delete made;
      return nullptr;
    }
  }
  return table = made;
}

// One member as the maker reads it.
struct Column {
  Kind kind;
  std::uint32_t offset;
  std::uint32_t size;
  std::size_t cut = kMaxConvertedBytes;  // a text: at most so many bytes of its conversion
  const CharTable* chars = nullptr;      // a one-byte member: its values by byte
};

struct MakerObject {
  PyObject_HEAD
  const Structure* structure;
  PyTypeObject* record_class;  // strong reference
  RecordForm form;
  const char* text_errors;
  std::vector<Column>* columns;
  std::vector<CharTable>* coded;  // the coded members' tables (strong references)
};

PyTypeObject g_maker_type{};

template <class T>
T scalar(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// 0.0, the most frequent value of a record's doubles (prices of levels not
// quoted, amounts not yet traded), made once: a record holds it as often as
// it needs it without an object each.
PyObject* g_zero = nullptr;

PyObject* double_value(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  if (bits == 0 && g_zero) return Py_NewRef(g_zero);  // +0.0 only: -0.0 keeps its sign
  return PyFloat_FromDouble(value);
}

PyObject* column_value(const MakerObject& maker, const Column& column, const char* base) {
  const char* at = base + column.offset;
  switch (column.kind) {
    case Kind::Text: return text_member(at, column.size, column.cut, maker.text_errors);
    case Kind::Char: return Py_NewRef((*column.chars)[static_cast<unsigned char>(*at)]);
    case Kind::Short: return PyLong_FromLong(scalar<short>(at));
    case Kind::Int: return PyLong_FromLong(scalar<int>(at));
    case Kind::Int64: return PyLong_FromLongLong(scalar<long long>(at));
    case Kind::Double: return double_value(scalar<double>(at));
    case Kind::UInt16: return PyLong_FromLong(scalar<unsigned short>(at));
  }
  Py_RETURN_NONE;
}

// Fills `values` (a tuple of the columns' size) with the members; false with an error.
bool fill_values(const MakerObject& maker, PyObject* values, const char* base) {
  const std::vector<Column>& columns = *maker.columns;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    PyObject* value = column_value(maker, columns[i], base);
    if (!value) return false;
    PyTuple_SET_ITEM(values, static_cast<Py_ssize_t>(i), value);
  }
  return true;
}

// The record of the structure at base: new reference, or null with an error.
PyObject* make_record(const MakerObject& maker, const char* base) {
  return new_record(maker.record_class, static_cast<Py_ssize_t>(maker.columns->size()),
                    [&](PyObject* values) { return fill_values(maker, values, base); });
}

void maker_dealloc(PyObject* self) {
  auto* maker = reinterpret_cast<MakerObject*>(self);
  Py_XDECREF(reinterpret_cast<PyObject*>(maker->record_class));
  if (maker->coded)
    for (CharTable& table : *maker->coded)
      for (PyObject* value : table) Py_XDECREF(value);
  delete maker->coded;
  delete maker->columns;
  Py_TYPE(self)->tp_free(self);
}

// maker(structure): the record of a structure of the maker's class.
PyObject* maker_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* maker = reinterpret_cast<MakerObject*>(self);
  PyObject* structure = nullptr;
  if (kwargs && PyDict_GET_SIZE(kwargs) != 0) {
    PyErr_SetString(PyExc_TypeError, "a record maker takes no keyword arguments");
    return nullptr;
  }
  if (!PyArg_UnpackTuple(args, "record maker", 1, 1, &structure)) return nullptr;
  StructureArgument target;
  if (!target.find(structure, maker->structure->type(), "record maker", 1, false)) return nullptr;
  return make_record(*maker, target.address());
}

PyObject* maker_repr(PyObject* self) {
  const auto* maker = reinterpret_cast<MakerObject*>(self);
  return PyUnicode_FromFormat("<record maker of %s: %s>", maker->structure->info.name,
                              maker->record_class->tp_name);
}

bool ready_maker_type() {
  return ready_static_type(g_maker_type, {.name = "zephgate.RecordMaker",
                                          .doc = "Makes the records of one structure (the module's record_maker).",
                                          .basicsize = sizeof(MakerObject),
                                          .dealloc = maker_dealloc,
                                          .repr = maker_repr,
                                          .call = maker_call});
}

// The table of a coded member: its lookup's member for each byte whose key (as
// the form reads the byte) the lookup has, the raw code otherwise. False with an
// error.
bool coded_table(RecordForm form, PyObject* lookup, const CharTable& raw, CharTable& table) {
  table.fill(nullptr);
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    PyObject* key = form == RecordForm::dict ? PyBytes_FromStringAndSize(&c, 1)
                                             : PyUnicode_DecodeUTF8(&c, 1, "surrogateescape");
    if (!key) return false;
    PyObject* found = PyDict_GetItemWithError(lookup, key);  // borrowed
    Py_DECREF(key);
    if (!found && PyErr_Occurred()) return false;
    table[b] = Py_NewRef(found ? found : raw[b]);
  }
  return true;
}

struct Factory {
  RecordForm form;
};

// record_maker(structure, record_class, coded) (recordmaker.h).
PyObject* make_maker(PyObject* capsule, PyObject* args) {
  const auto* factory = static_cast<const Factory*>(PyCapsule_GetPointer(capsule, kFactoryName));
  if (!factory) return nullptr;
  const char* name = nullptr;
  PyObject* cls = nullptr;
  PyObject* coded = nullptr;
  if (!PyArg_ParseTuple(args, "sO!O!:record_maker", &name, &PyType_Type, &cls, &PyDict_Type, &coded))
    return nullptr;
  const Structure* structure = find_structure(name);
  if (!structure) {
    PyErr_Format(PyExc_KeyError, "record_maker: no structure '%s' in this module", name);
    return nullptr;
  }
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  if (!PyType_IsSubtype(type, &PyTuple_Type)) {
    PyErr_Format(PyExc_TypeError, "record_maker: the record class of %s must be a tuple's subclass", name);
    return nullptr;
  }
  PyObject* fields = PyObject_GetAttrString(cls, "_fields");
  const Py_ssize_t count = fields && PyTuple_Check(fields) ? PyTuple_GET_SIZE(fields) : -1;
  Py_XDECREF(fields);
  PyErr_Clear();
  if (count != static_cast<Py_ssize_t>(structure->info.member_count)) {
    PyErr_Format(PyExc_ValueError, "record_maker: the record class of %s must have its %u members as _fields",
                 name, static_cast<unsigned>(structure->info.member_count));
    return nullptr;
  }
  const CharTable* raw = raw_codes(factory->form);
  if (!raw || !ready_maker_type()) return nullptr;
  if (!g_zero && !(g_zero = PyFloat_FromDouble(0.0))) return nullptr;  // kept for the process
  MakerObject* maker = PyObject_New(MakerObject, &g_maker_type);
  if (!maker) return nullptr;
  maker->structure = structure;
  maker->record_class = reinterpret_cast<PyTypeObject*>(Py_NewRef(cls));
  maker->form = factory->form;
  // As the module's getters decode (structures.cpp), or its dictionaries (structuredict.cpp).
  const bool dict = factory->form == RecordForm::dict;
  maker->text_errors = dict ? nullptr : "surrogateescape";
  maker->columns = new std::vector<Column>;
  maker->coded = new std::vector<CharTable>;
  PyObject* result = reinterpret_cast<PyObject*>(maker);
  // Reserved first: the columns point into it.
  maker->coded->reserve(structure->info.member_count);
  std::size_t index = 0;
  for (const meta::MemberInfo& m : structure->info.member_list()) {
    Column column{m.kind, m.offset, m.size};
    if (!dict && structure->policy.cut_text_to_member) column.cut = m.size;
    if (m.kind == Kind::Char) {
      column.chars = raw;
      PyObject* key = PyLong_FromSize_t(index);
      PyObject* lookup = key ? PyDict_GetItemWithError(coded, key) : nullptr;  // borrowed
      Py_XDECREF(key);
      if (lookup) {
        if (!PyDict_Check(lookup)) {
          PyErr_Format(PyExc_TypeError, "record_maker: the codes of %s.%s must be a dict", name, m.name);
          Py_DECREF(result);
          return nullptr;
        }
        maker->coded->emplace_back();
        if (!coded_table(factory->form, lookup, *raw, maker->coded->back())) {
          Py_DECREF(result);
          return nullptr;
        }
        column.chars = &maker->coded->back();
      } else if (PyErr_Occurred()) {
        Py_DECREF(result);
        return nullptr;
      }
    }
    maker->columns->push_back(column);
    ++index;
  }
  return result;
}

}  // namespace

PyObject* record_maker_factory(RecordForm form) {
  static Factory factories[2] = {{RecordForm::structure}, {RecordForm::dict}};
  static PyMethodDef definition = {
      kFactoryName, make_maker, METH_VARARGS,
      "record_maker(structure, record_class, coded): a callable that makes the record of a structure "
      "of this module natively (record_class: its named tuple; coded: {member index: {code: member}})."};
  PyObject* capsule = PyCapsule_New(&factories[form == RecordForm::dict ? 1 : 0], kFactoryName, nullptr);
  if (!capsule) return nullptr;
  PyObject* function = PyCFunction_New(&definition, capsule);
  Py_DECREF(capsule);
  return function;
}

bool RecordMakers::load(PyObject* self) {
  PyObject* table = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "_native_records");
  if (!table) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
  }
  bool ok = PyDict_Check(table);
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (ok && PyDict_Next(table, &position, &key, &value)) {
    ok = Py_IS_TYPE(value, &g_maker_type);
    if (ok) {
      const Structure* structure = reinterpret_cast<MakerObject*>(value)->structure;
      PyObject*& kept = makers_[&structure->info];
      Py_XDECREF(kept);
      kept = Py_NewRef(value);
    }
  }
  Py_DECREF(table);
  if (!ok) {
    clear();
    PyErr_Format(PyExc_TypeError, "%.100s._native_records must be a dict of this module's record makers",
                 Py_TYPE(self)->tp_name);
  }
  return ok;
}

void RecordMakers::clear() {
  for (auto& [info, maker] : makers_) Py_DECREF(maker);
  makers_.clear();
}

PyObject* RecordMakers::make(const meta::StructInfo& info, const void* structure, bool& found) const {
  const auto it = makers_.find(&info);
  found = it != makers_.end();
  if (!found) return nullptr;
  if (!structure) Py_RETURN_NONE;
  return make_record(*reinterpret_cast<const MakerObject*>(it->second), static_cast<const char*>(structure));
}

}  // namespace velobind
