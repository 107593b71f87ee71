#include "binding/common/classtable.h"

namespace velobind {

namespace {

// A new tuple of the texts, or null with an error.
template <class Texts>
PyObject* text_tuple(const Texts& texts, std::size_t count) {
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(count));
  Py_ssize_t i = 0;
  for (const auto& text : texts) {
    PyObject* item = tuple ? PyUnicode_FromString(text) : nullptr;
    if (!item) {
      Py_XDECREF(tuple);
      return nullptr;
    }
    PyTuple_SET_ITEM(tuple, i++, item);
  }
  return tuple;
}

PyObject* member_names(const VeloBase::meta::StructInfo& info) {
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(info.member_count));
  for (std::uint32_t i = 0; tuple && i < info.member_count; ++i) {
    PyObject* name = PyUnicode_FromString(info.members[i].name);
    if (!name) Py_CLEAR(tuple);
    else PyTuple_SET_ITEM(tuple, i, name);
  }
  return tuple;
}

}  // namespace

bool add_class_table(PyObject* module, const ClassTable& table) {
  PyObject* structures = PyTuple_New(static_cast<Py_ssize_t>(table.structures.size()));
  for (std::size_t i = 0; structures && i < table.structures.size(); ++i) {
    PyObject* members = member_names(*table.structures[i]);
    PyObject* row = members ? Py_BuildValue("(sN)", table.structures[i]->name, members) : nullptr;
    if (!row) Py_CLEAR(structures);
    else PyTuple_SET_ITEM(structures, static_cast<Py_ssize_t>(i), row);
  }
  PyObject* statics = text_tuple(table.api_statics, table.api_statics.size());
  PyObject* constants = text_tuple(table.constants, table.constants.size());
  PyObject* classes = nullptr;
  if (structures && statics && constants)
    classes = Py_BuildValue("{s(sO)szsOsOss}", "api", table.api_class, statics, "callback",
                            table.callback_class, "structures", structures, "constants", constants,
                            "instance_method", table.instance_method);
  Py_XDECREF(structures);
  Py_XDECREF(statics);
  Py_XDECREF(constants);
  if (!classes) return false;
  if (PyModule_AddObject(module, "_classes", classes) < 0) {
    Py_DECREF(classes);
    return false;
  }
  return true;
}

}  // namespace velobind
