#include "binding/common/classtable.h"

#include <cstring>
#include <string>
#include <vector>

#include "binding/common/asyncwake.h"
#include "binding/common/clientlock.h"
#include "binding/common/givenvalues.h"
#include "binding/common/pushrouter.h"
#include "binding/common/recordmaker.h"
#include "binding/common/recordqueue.h"
#include "binding/common/sessionowner.h"
#include "binding/common/signatures.h"
#include "binding/common/structurechecker.h"
#include "binding/common/wholesteps.h"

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

// {structure: (kind, ...)}, or null with an error.
PyObject* member_kinds(std::span<const VeloBase::meta::StructInfo* const> structures) {
  PyObject* kinds = PyDict_New();
  for (const VeloBase::meta::StructInfo* info : structures) {
    if (!kinds) break;
    PyObject* row = PyTuple_New(static_cast<Py_ssize_t>(info->member_count));
    for (std::uint32_t i = 0; row && i < info->member_count; ++i) {
      PyObject* kind = PyUnicode_FromString(VeloBase::meta::kind_name(info->members[i].kind));
      if (!kind) Py_CLEAR(row);
      else PyTuple_SET_ITEM(row, i, kind);
    }
    if (!row || PyDict_SetItemString(kinds, info->name, row) < 0) Py_CLEAR(kinds);
    Py_XDECREF(row);
  }
  return kinds;
}

// {structure: (declared type, ...)}, or null with an error.
PyObject* member_types(std::span<const VeloBase::meta::StructInfo* const> structures) {
  PyObject* types = PyDict_New();
  for (const VeloBase::meta::StructInfo* info : structures) {
    if (!types) break;
    std::vector<const char*> names;
    for (const VeloBase::meta::MemberInfo& member : info->member_list()) names.push_back(member.type_name);
    PyObject* row = text_tuple(names, names.size());
    if (!row || PyDict_SetItemString(types, info->name, row) < 0) Py_CLEAR(types);
    Py_XDECREF(row);
  }
  return types;
}

// {type: (description, ((constant, code), ...))} of the code rows, or null with an
// error. A constant before any heading belongs to no type and is left out.
PyObject* code_types(std::span<const CodeRow> rows) {
  PyObject* types = PyDict_New();
  PyObject* constants = nullptr;  // the list of the current heading
  for (const CodeRow& row : rows) {
    if (!types) break;
    if (!row.constant) {
      Py_XDECREF(constants);
      constants = PyList_New(0);
      PyObject* entry = constants ? Py_BuildValue("(sO)", row.description, constants) : nullptr;
      if (!entry || PyDict_SetItemString(types, row.type, entry) < 0) Py_CLEAR(types);
      Py_XDECREF(entry);
      continue;
    }
    if (!constants) continue;
    // The code as a one-character str, as the module's own constants give it.
    PyObject* code = PyUnicode_DecodeUTF8(&row.code, 1, "surrogateescape");
    PyObject* pair = code ? Py_BuildValue("(sN)", row.constant, code) : nullptr;
    if (!pair || PyList_Append(constants, pair) < 0) Py_CLEAR(types);
    Py_XDECREF(pair);
  }
  Py_XDECREF(constants);
  if (!types) return nullptr;
  // The lists become tuples: the table is read-only data.
  PyObject* key;
  PyObject* value;
  Py_ssize_t position = 0;
  while (PyDict_Next(types, &position, &key, &value)) {
    PyObject* frozen = PyList_AsTuple(PyTuple_GET_ITEM(value, 1));
    if (!frozen) {
      Py_DECREF(types);
      return nullptr;
    }
    PyObject* entry = Py_BuildValue("(ON)", PyTuple_GET_ITEM(value, 0), frozen);
    if (!entry || PyDict_SetItem(types, key, entry) < 0) {
      Py_XDECREF(entry);
      Py_DECREF(types);
      return nullptr;
    }
    Py_DECREF(entry);
  }
  return types;
}

// {function: (result, (parameter, ...), required)} of the registered signatures, or
// null with an error.
PyObject* signatures() {
  PyObject* table = PyDict_New();
  for (const auto& [function, signature] : signature_rows()) {
    if (!table) break;
    std::vector<const char*> texts;
    for (const std::string& parameter : signature.parameters) texts.push_back(parameter.c_str());
    PyObject* parameters = text_tuple(texts, texts.size());
    PyObject* row = parameters ? Py_BuildValue("(sNn)", signature.result.c_str(), parameters,
                                               static_cast<Py_ssize_t>(signature.required))
                               : nullptr;
    if (!row || PyDict_SetItemString(table, function, row) < 0) Py_CLEAR(table);
    Py_XDECREF(row);
  }
  return table;
}

// {function: (name, ...)} of the registered parameter names, or null with an error.
PyObject* parameter_names() {
  PyObject* table = PyDict_New();
  for (const auto& [function, names] : parameter_name_rows()) {
    if (!table) break;
    std::vector<const char*> texts;
    for (const auto& name : names) texts.push_back(name.first.c_str());
    PyObject* row = text_tuple(texts, texts.size());
    if (!row || PyDict_SetItemString(table, function, row) < 0) Py_CLEAR(table);
    Py_XDECREF(row);
  }
  return table;
}

}  // namespace

bool add_class_table(PyObject* module, const ClassTable& table, std::span<const CodeRow> codes) {
  PyObject* structures = PyTuple_New(static_cast<Py_ssize_t>(table.structures.size()));
  for (std::size_t i = 0; structures && i < table.structures.size(); ++i) {
    PyObject* members = member_names(*table.structures[i]);
    PyObject* row = members ? Py_BuildValue("(sN)", table.structures[i]->name, members) : nullptr;
    if (!row) Py_CLEAR(structures);
    else PyTuple_SET_ITEM(structures, static_cast<Py_ssize_t>(i), row);
  }
  PyObject* statics = text_tuple(table.api_statics, table.api_statics.size());
  PyObject* constants = text_tuple(table.constants, table.constants.size());
  PyObject* kinds = member_kinds(table.structures);
  PyObject* typed = signatures();
  PyObject* declared = member_types(table.structures);
  PyObject* coded = code_types(codes);
  PyObject* named = parameter_names();
  // The records' makers read as the callbacks receive structures.
  PyObject* maker = record_maker_factory(std::strcmp(table.records, "dict") == 0 ? RecordForm::dict
                                                                                  : RecordForm::structure);
  // The client's streams' queue and its routes of pushes (recordqueue.h, pushrouter.h).
  PyObject* queue = reinterpret_cast<PyObject*>(record_queue_type());
  PyObject* router = reinterpret_cast<PyObject*>(push_router_type());
  // What a program set on a structure that its bytes do not tell (givenvalues.h).
  PyObject* given = given_values_function();
  // A request's values checked and filled natively by the client's rules (structurechecker.h).
  PyObject* checker = structure_checker_function();
  // The client's locks (clientlock.h).
  PyObject* lock = reinterpret_cast<PyObject*>(client_lock_type());
  // The owner of a client's session (sessionowner.h).
  PyObject* owner = reinterpret_cast<PyObject*>(session_owner_type());
  // The settling of the client's asyncio waiters (asyncwake.h).
  PyObject* wake = reinterpret_cast<PyObject*>(async_wake_type());
  // Steps run whole whatever a signal handler raises (wholesteps.h).
  PyObject* whole = reinterpret_cast<PyObject*>(whole_steps_type());
  PyObject* classes = nullptr;
  if (structures && statics && constants && kinds && typed && declared && coded && named && maker && queue &&
      router && given && checker && lock && owner && wake && whole)
    classes = Py_BuildValue("{s(sO)szsOsOsssOsOsssssOsOsOszsOsOsOsOsOsOsOsOsO}", "api", table.api_class, statics, "callback",
                            table.callback_class, "structures", structures, "constants", constants,
                            "instance_method", table.instance_method, "member_kinds", kinds,
                            "signatures", typed, "records", table.records, "record_char",
                            table.record_char, "member_types", declared, "code_types", coded,
                            "parameter_names", named, "results", operation_results(), "record_maker",
                            maker, "record_queue", queue, "push_router", router, "given_values", given,
                            "structure_checker", checker, "client_lock", lock,
                            "session_owner", owner, "async_wake", wake, "whole_steps", whole);
  Py_XDECREF(structures);
  Py_XDECREF(statics);
  Py_XDECREF(constants);
  Py_XDECREF(kinds);
  Py_XDECREF(typed);
  Py_XDECREF(declared);
  Py_XDECREF(coded);
  Py_XDECREF(named);
  Py_XDECREF(maker);
  Py_XDECREF(given);
  Py_XDECREF(checker);
  if (!classes) return false;
  if (PyModule_AddObject(module, "_classes", classes) < 0) {
    Py_DECREF(classes);
    return false;
  }
  return true;
}

}  // namespace velobind
