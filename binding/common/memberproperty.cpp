// The member properties of the structure classes: a subclass of property whose
// instances know the member their getter and setter stand for, and read or
// write it through the getter's and setter's shared bodies directly, without
// the call of a function through the property (and, for the setter, without
// its argument tuple). What Python sees is the property's: the same getter,
// setter, name and docstring, the same values and the same errors. Deleting,
// reading through the class and an instance made over other functions go to
// property's own code.
//
// A member property also knows the class it was made for at registration: an
// instance of exactly that class whose "this" slot holds the structure's proxy
// reaches the structure there, without the pointer rule's generic lookup
// (FoundPointer, StructureArgument); anything else (a subclass, a proxy
// elsewhere, one freed or revoked) takes the getter's and setter's way, and
// gets its values and errors.
#include <unordered_map>

#include "binding/common/structures.h"

namespace velobind {

namespace {

// Each member's row by the entry of its getter. Filled during static
// initialisation, read-only afterwards.
std::unordered_map<PyCFunction, const MemberRow*>& rows_by_getter() {
  static auto* rows = new std::unordered_map<PyCFunction, const MemberRow*>;
  return *rows;
}

// The row whose S_M_get and S_M_set are getter and setter, or null.
const MemberRow* row_of_functions(PyObject* getter, PyObject* setter) {
  if (!getter || !setter || !PyCFunction_Check(getter) || !PyCFunction_Check(setter)) return nullptr;
  const auto it = rows_by_getter().find(PyCFunction_GET_FUNCTION(getter));
  if (it == rows_by_getter().end() || it->second->setter != PyCFunction_GET_FUNCTION(setter))
    return nullptr;
  return it->second;
}

// The type, made ready on first use: property's layout followed by the row
// and the class the property was made for (compared, never followed: an
// instance of it holds its class alive).
struct MemberFields {
  const MemberRow* row;
  const PyTypeObject* known;
};
PyTypeObject g_member_property{};
Py_ssize_t g_fields_offset = 0;

MemberFields& fields_of(PyObject* self) {
  return *reinterpret_cast<MemberFields*>(reinterpret_cast<char*>(self) + g_fields_offset);
}

// The structure's proxy of an instance of the known class, found in its slot
// and still there; null otherwise.
PointerObject* known_structure(const MemberFields& fields, PyObject* obj) {
  if (Py_TYPE(obj) != fields.known) return nullptr;
  PointerObject* p = pointer_in_slot(obj, fields.row->structure->type());
  return p && !p->detached && p->ptr ? p : nullptr;
}

PyObject* read_member(PyObject* self, PyObject* obj, PyObject* type) {
  const MemberFields& fields = fields_of(self);
  if (!fields.row || !obj || obj == Py_None) return PyProperty_Type.tp_descr_get(self, obj, type);
  if (PointerObject* p = known_structure(fields, obj))
    return member_value_at(*fields.row, static_cast<const char*>(p->ptr));
  return get_member(*fields.row, obj);
}

int write_member(PyObject* self, PyObject* obj, PyObject* value) {
  const MemberFields& fields = fields_of(self);
  if (!fields.row || !value) return PyProperty_Type.tp_descr_set(self, obj, value);
  PointerObject* p = known_structure(fields, obj);
  PyObject* result = p ? set_value_of(*fields.row, p, value) : set_value(*fields.row, obj, value);
  if (!result) return -1;
  Py_DECREF(result);
  return 0;
}

// property's initialisation, then the row of the functions it was given.
int init_member(PyObject* self, PyObject* args, PyObject* kwargs) {
  fields_of(self) = {nullptr, nullptr};
  if (PyProperty_Type.tp_init(self, args, kwargs) < 0) return -1;
  PyObject* getter = PyObject_GetAttrString(self, "fget");
  PyObject* setter = getter ? PyObject_GetAttrString(self, "fset") : nullptr;
  if (setter) fields_of(self).row = row_of_functions(getter, setter);
  Py_XDECREF(getter);
  Py_XDECREF(setter);
  return setter ? 0 : -1;
}

bool ready_member_property() {
  if (g_member_property.tp_flags & Py_TPFLAGS_READY) return true;
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&g_member_property), 1);  // never freed
  g_fields_offset = PyProperty_Type.tp_basicsize;
  g_member_property.tp_name = "zephgate.member_property";
  g_member_property.tp_basicsize = static_cast<Py_ssize_t>(g_fields_offset + sizeof(MemberFields));
  g_member_property.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  g_member_property.tp_base = &PyProperty_Type;
  g_member_property.tp_traverse = PyProperty_Type.tp_traverse;
  g_member_property.tp_clear = PyProperty_Type.tp_clear;
  g_member_property.tp_descr_get = read_member;
  g_member_property.tp_descr_set = write_member;
  g_member_property.tp_init = init_member;
  if (PyType_Ready(&g_member_property) != 0) return false;
  // A subclass's initialisation stores the docstring through the attribute
  // __doc__: the one of property, which instances without a dictionary keep.
  PyObject* own = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyProperty_Type), "__dict__");
  PyObject* doc = own ? PyMapping_GetItemString(own, "__doc__") : nullptr;
  const bool done = doc && PyDict_SetItemString(g_member_property.tp_dict, "__doc__", doc) == 0;
  Py_XDECREF(doc);
  Py_XDECREF(own);
  PyType_Modified(&g_member_property);
  return done;
}

// The member property for `plain`, a property over the functions of `row`, or
// null (with an error only when the making failed).
PyObject* member_property_for(const MemberRow& row, PyObject* plain) {
  PyObject* getter = PyObject_GetAttrString(plain, "fget");
  PyObject* setter = getter ? PyObject_GetAttrString(plain, "fset") : nullptr;
  PyObject* deleter = setter ? PyObject_GetAttrString(plain, "fdel") : nullptr;
  PyObject* doc = deleter ? PyObject_GetAttrString(plain, "__doc__") : nullptr;
  PyObject* made = nullptr;
  if (doc && row_of_functions(getter, setter) == &row && ready_member_property())
    made = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&g_member_property), getter,
                                        setter, deleter, doc, nullptr);
  Py_XDECREF(getter);
  Py_XDECREF(setter);
  Py_XDECREF(deleter);
  Py_XDECREF(doc);
  return made;
}

}  // namespace

void record_member_entries(MemberRow& row, PyCFunction setter, PyCFunction getter) {
  row.setter = setter;
  row.getter = getter;
  rows_by_getter()[getter] = &row;
}

void make_member_properties(const Structure& s, PyObject* cls) {
  if (!PyType_Check(cls)) return;
  PyObject* dict = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;  // borrowed
  for (const MemberRow& row : s.rows) {
    PyObject* name = PyUnicode_FromString(row.member->name);
    PyObject* plain = name && dict ? Py_XNewRef(PyDict_GetItemWithError(dict, name)) : nullptr;
    PyObject* made = plain && Py_IS_TYPE(plain, &PyProperty_Type) ? member_property_for(row, plain)
                                                                  : nullptr;
    if (made) fields_of(made).known = reinterpret_cast<PyTypeObject*>(cls);
    // Put in place as the class statement would have: then told its name.
    if (made && PyObject_SetAttr(cls, name, made) == 0) {
      PyObject* told = PyObject_CallMethod(made, "__set_name__", "OO", cls, name);
      if (!told) {
        // Without its name the property would word its errors otherwise.
        PyErr_Clear();
        PyObject_SetAttr(cls, name, plain);
      }
      Py_XDECREF(told);
    }
    PyErr_Clear();
    Py_XDECREF(made);
    Py_XDECREF(plain);
    Py_XDECREF(name);
  }
}

}  // namespace velobind
