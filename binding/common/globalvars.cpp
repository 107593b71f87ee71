/*
 * Gives Python an object whose attributes are C variables, held in a singly linked list of nodes
 * that pair a name with a getter, a setter and a context pointer. Attribute reads and writes
 * search the list and go through the functions of the node found. The object and its static type
 * are made once, on the first request, and that request's look stays in force. Variables can be
 * added only after that, since adding checks for this exact type.
 */
#include "binding/common/globalvars.h"

#include <new>
#include <string>

#include "binding/common/interpreterexit.h"

namespace velobind {
namespace {

struct Variable {
  std::string name;
  VariableGetter get;
  VariableSetter set;
  // Borrowed: only the pointer is stored, so what it points to must outlive the variable. The
  // name, by contrast, is copied.
  const void* context;
  Variable* next;
};

struct VariablesObject {
  PyObject_HEAD
  Variable* first;
};

PyTypeObject g_variables_type{};  // filled in when made ready
PyObject* g_variables = nullptr;
VariablesLook g_look;  // fixed when the type is made ready

const Variable* find(PyObject* self, PyObject* name) {
  if (!PyUnicode_Check(name)) return nullptr;
  const char* wanted = PyUnicode_AsUTF8(name);
  // A str with no UTF-8 form (a lone surrogate, say) counts as not found; the error is cleared so
  // that the callers can raise their own.
  if (!wanted) {
    PyErr_Clear();
    return nullptr;
  }
  for (const Variable* v = reinterpret_cast<VariablesObject*>(self)->first; v; v = v->next)
    if (v->name == wanted) return v;
  return nullptr;
}

void variables_dealloc(PyObject* self) {
  Variable* v = reinterpret_cast<VariablesObject*>(self)->first;
  while (v) {
    // Read before the delete, which takes the link with it.
    Variable* next = v->next;
    delete v;
    v = next;
  }
  PyObject_Free(self);
}

PyObject* variables_repr(PyObject*) { return PyUnicode_FromString(g_look.repr); }

// With A added and then B, the text is "(B, A)"; an empty list gives "()".
PyObject* variables_str(PyObject* self) {
  std::string text = "(";
  for (const Variable* v = reinterpret_cast<VariablesObject*>(self)->first; v; v = v->next) {
    text += v->name;
    if (v->next) text += ", ";
  }
  text += ")";
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* variables_getattro(PyObject* self, PyObject* name) {
  if (const Variable* v = find(self, name)) return v->get(v->context);
  // Ordinary attributes of the object itself (__class__, __dir__ ...).
  if (PyObject* attribute = PyObject_GenericGetAttr(self, name)) return attribute;
  // Only a failed lookup is reworded; another kind of error reaches the caller as it was raised.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
  PyErr_Clear();
  PyErr_Format(PyExc_AttributeError, "Unknown C global variable '%U'", name);
  return nullptr;
}

int variables_setattro(PyObject* self, PyObject* name, PyObject* value) {
  // Turns the setter's nonzero refusal into the -1 that Python expects. There is no generic
  // fallback here, so a name not in the list can be neither set nor deleted.
  if (const Variable* v = find(self, name)) return v->set(v->name.c_str(), v->context, value) ? -1 : 0;
  PyErr_Format(PyExc_AttributeError, "Unknown C global variable '%U'", name);
  return -1;
}

PyObject* variables_dir(PyObject* self, PyObject*) {
  PyObject* names = PyList_New(0);
  for (const Variable* v = reinterpret_cast<VariablesObject*>(self)->first; names && v; v = v->next) {
    PyObject* name = PyUnicode_FromString(v->name.c_str());
    // Clearing the list on failure also ends the loop, and null is returned with the error set.
    // The append takes its own reference, so the name is released either way.
    if (!name || PyList_Append(names, name) < 0) Py_CLEAR(names);
    Py_XDECREF(name);
  }
  return names;
}

PyMethodDef g_variables_methods[] = {
    {"__dir__", variables_dir, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

bool ready_variables_type(const VariablesLook& look) {
  // Once the type is ready, a later look is dropped here, before it can replace the strings the
  // type points to.
  if (g_variables_type.tp_flags & Py_TPFLAGS_READY) return true;
  g_look = look;
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&g_variables_type), 1);  // a static type is never freed
  g_variables_type.tp_name = g_look.type_name;
  g_variables_type.tp_doc = g_look.doc;
  g_variables_type.tp_basicsize = sizeof(VariablesObject);
  g_variables_type.tp_flags = Py_TPFLAGS_DEFAULT;
  g_variables_type.tp_dealloc = variables_dealloc;
  g_variables_type.tp_repr = variables_repr;
  g_variables_type.tp_str = variables_str;
  g_variables_type.tp_getattro = variables_getattro;
  g_variables_type.tp_setattro = variables_setattro;
  g_variables_type.tp_methods = g_variables_methods;
  return PyType_Ready(&g_variables_type) == 0;
}

PyObject* char_getter(const void* context) {
  // Exactly one byte is read, so no terminator is needed. A byte that is not ASCII becomes a lone
  // surrogate instead of an error: 0xE9 gives U+DCE9.
  return PyUnicode_DecodeUTF8(static_cast<const char*>(context), 1, "surrogateescape");
}

}  // namespace

PyObject* global_variables(const VariablesLook& look) {
  if (!g_variables) {
    VariablesObject* object =
        ready_variables_type(look) ? PyObject_New(VariablesObject, &g_variables_type) : nullptr;
    if (!object) {
      // Replaces whatever error the failed step left with the look's own text.
      PyErr_SetString(PyExc_TypeError, g_look.failure);
      return nullptr;
    }
    // PyObject_New leaves this field unset, and every walk of the list relies on a null end.
    object->first = nullptr;
    g_variables = reinterpret_cast<PyObject*>(object);
  }
  // The static pointer keeps its own reference, so a caller releasing this one does not free the
  // object.
  return Py_NewRef(g_variables);
}

bool add_variable(PyObject* variables, const char* name, VariableGetter getter,
                  VariableSetter setter, const void* context) {
  if (Py_TYPE(variables) != &g_variables_type) {
    PyErr_SetString(PyExc_TypeError, "not a global-variable object");
    return false;
  }
  auto* object = reinterpret_cast<VariablesObject*>(variables);
  // A name added twice is not refused: the newer node is found first and hides the older, though
  // both are still listed.
  Variable* variable = new (std::nothrow) Variable{name, getter, setter, context, object->first};
  if (!variable) {
    PyErr_NoMemory();
    return false;
  }
  object->first = variable;
  return true;
}

int read_only(const char* name, const void*, PyObject*) {
  PyGILState_STATE state = ensure_lock();
  PyErr_Format(PyExc_AttributeError, "Variable %s is read-only.", name);
  PyGILState_Release(state);
  return 1;
}

bool add_char_constant(PyObject* variables, const char* name, const char* value) {
  return add_variable(variables, name, char_getter, read_only, value);
}

}  // namespace velobind
