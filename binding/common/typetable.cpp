/*
 * Links a module's descriptor table into the interpreter's ring, or publishes it in a capsule when
 * none is found, then settles which descriptor each slot uses. Joining comes before filling,
 * because the search for an equal name walks the ring from the new table onwards. A later call
 * only joins or publishes and leaves descriptors and slots as they are. Class registrations owned
 * by the published table's descriptors are dropped with the capsule.
 */
#include "binding/common/typetable.h"

#include <cstring>

namespace velobind {
namespace {

bool in_ring(const TypeTable* start, const TypeTable* wanted) {
  const TypeTable* t = start;
  do {
    if (t == wanted) return true;
    t = t->next;
  } while (t && t != start);
  return false;
}

TypeDescriptor* find_in_others(const TypeTable& table, const char* name) {
  // Starts behind the table itself and ends on return to it, so a table alone in its ring, whose
  // next is itself, gives null at once.
  for (const TypeTable* t = table.next; t && t != &table; t = t->next) {
    for (std::size_t i = 0; i < t->size; ++i)
      if (t->types[i] && std::strcmp(t->types[i]->name, name) == 0) return t->types[i];
  }
  return nullptr;
}

// The interpreter releases the capsule at its end: the class registrations
// that the publishing module's descriptors own are dropped, and the text "this".
void release_capsule(PyObject* capsule) {
  auto* table = static_cast<TypeTable*>(PyCapsule_GetPointer(capsule, kTypeCapsule));
  if (!table) {
    PyErr_Clear();
    return;
  }
  for (std::size_t i = 0; i < table->size; ++i) {
    TypeDescriptor* d = table->types[i];
    if (d && d->class_data && d->owns_class_data) {
      Py_CLEAR(d->class_data->klass);
      Py_CLEAR(d->class_data->destroy);
      delete d->class_data;
      d->class_data = nullptr;
      d->owns_class_data = 0;
    }
  }
  release_this_name();
}

void publish(TypeTable& table) {
  PyObject* holder = PyImport_AddModule(kRuntimeModule);  // borrowed
  if (!holder) {
    PyErr_Clear();
    return;
  }
  PyObject* capsule = PyCapsule_New(&table, kTypeCapsule, release_capsule);
  if (!capsule) {
    PyErr_Clear();
    return;
  }
  // Success hands our reference to the module; on failure it is still ours.
  if (PyModule_AddObject(holder, "type_pointer_capsule", capsule) < 0) {
    Py_DECREF(capsule);
    PyErr_Clear();
  }
}

}  // namespace

void share_type_table(TypeTable& table, const std::vector<TypeSlot*>& slots) {
  const bool first = !table.filled && !table.next;
  if (first) table.next = &table;

  auto* found = static_cast<TypeTable*>(PyCapsule_Import(kTypeCapsule, 0));
  if (!found) {
    PyErr_Clear();
    publish(table);
  } else if (!in_ring(found, &table)) {
    table.next = found->next;
    found->next = &table;
  }
  if (!first) return;

  // The table lives as long as the process; the slots never move.
  table.types = new TypeDescriptor*[slots.size() + 1];
  table.size = slots.size();
  for (std::size_t i = 0; i < slots.size(); ++i) {
    TypeSlot* slot = slots[i];
    TypeDescriptor* chosen = find_in_others(table, slot->own()->name);
    if (chosen) {
      // A shared descriptor without class data takes over this slot's record together with the
      // ownership flag. Clearing both here leaves one owner to delete the record.
      if (!chosen->class_data && slot->own()->class_data) {
        chosen->class_data = slot->own()->class_data;
        chosen->owns_class_data = slot->own()->owns_class_data;
        slot->own()->class_data = nullptr;
        slot->own()->owns_class_data = 0;
      }
    } else {
      chosen = slot->own();
    }
    slot->resolve(chosen);
    table.types[i] = chosen;
  }
  table.types[slots.size()] = nullptr;
  table.filled = 1;
}

}  // namespace velobind
