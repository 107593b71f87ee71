#include "binding/common/pyobjects.h"

#include <structmember.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "binding/common/lockrelease.h"
#include "binding/common/methodtable.h"
#include "binding/common/pycompat.h"
#include "binding/common/pyconvert.h"
#include "binding/common/typetable.h"

namespace velobind {

TypeSlot::TypeSlot(BindingPart& part, std::string name, std::string display)
    : name_(std::move(name)),
      display_(std::move(display)),
      own_{name_.c_str(), display_.c_str(), nullptr, 0},
      resolved_(&own_) {
  part.add_type(this);
}

TypeSlot char_pointer_type{runtime_part(), "_p_char", "char *"};
TypeSlot double_pointer_type{runtime_part(), "_p_double", "double *"};
TypeSlot int_pointer_type{runtime_part(), "_p_int", "int *"};
TypeSlot long_long_pointer_type{runtime_part(), "_p_long_long", "long long *"};
TypeSlot short_pointer_type{runtime_part(), "_p_short", "short *"};

namespace {

PyObject* g_this_name = nullptr;
PyTypeObject g_pointer_type{};  // filled in when made ready

PointerObject* new_pointer_object(void* ptr, TypeDescriptor* type, int own) {
  if (!ready_pointer_type()) return nullptr;
  // Made untracked: tracked once it holds kept values or a chained proxy.
  PointerObject* p = PyObject_GC_New(PointerObject, &g_pointer_type);
  if (!p) return nullptr;
  p->ptr = ptr;
  p->type = type;
  p->own = own;
  p->detached = 0;
  p->lent = 0;
  p->next = nullptr;
  p->given = nullptr;
  p->given_members = 0;
  return p;
}

const char* display_of(const PointerObject* p) {
  return p->type && p->type->display ? p->type->display : "unknown";
}

// The stand-ins of owning pointer objects whose destroy function is running
// (nested when a destroy function releases further objects). Touched only with
// the interpreter lock held.
std::vector<const PointerObject*>& stand_ins() {
  static auto* list = new std::vector<const PointerObject*>;
  return *list;
}

// Calls the registered destroy function for an owning pointer object that is
// being released; the pending exception, if any, survives the call.
void destroy_owned(PointerObject* p) {
  ClassData* data = p->type ? p->type->class_data : nullptr;
  if (!data || !data->destroy) {
    // While the interpreter shuts down, the class data can go before the last
    // objects die; nothing leaks that the ending process would not free.
    if (interpreter_finishing()) return;
    std::printf("swig/python detected a memory leak of type '%s', no destructor found.\n",
                display_of(p));
    std::fflush(stdout);
    return;
  }
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* result = nullptr;
  if (data->destroy_takes_object) {
    // A module function with METH_O: call it directly with the dying object,
    // which must not be touched by reference counting any more.
    PyCFunction function = PyCFunction_GET_FUNCTION(data->destroy);
    result = function(PyCFunction_GET_SELF(data->destroy), reinterpret_cast<PyObject*>(p));
  } else {
    // Any other callable gets a temporary lent stand-in for the dying object:
    // own() is False while it runs, yet a destroy function that hands it to
    // delete_<class> frees the object, as the dying owner would. A stand-in
    // kept by the callable is detached afterwards.
    PointerObject* stand_in = new_pointer_object(p->ptr, p->type, 0);
    if (stand_in) {
      stand_ins().push_back(stand_in);
      result = PyObject_CallOneArg(data->destroy, reinterpret_cast<PyObject*>(stand_in));
      std::erase(stand_ins(), stand_in);
      stand_in->own = 0;
      stand_in->detached = 1;
      stand_in->ptr = nullptr;
      Py_DECREF(stand_in);
    }
  }
  if (!result)
    PyErr_WriteUnraisable(data->destroy);
  else
    Py_DECREF(result);
  PyErr_Restore(type, value, traceback);
}

void pointer_dealloc(PyObject* self) {
  auto* p = reinterpret_cast<PointerObject*>(self);
  // Out of the collector's sight before any Python code runs (the destroy
  // function, the kept values' release): a collection then must not see it.
  PyObject_GC_UnTrack(self);
  if (p->own && !p->detached) destroy_owned(p);
  // A long chain is released link by link here rather than by nested
  // releases, which would run out of stack.
  PyObject* next = p->next;
  p->next = nullptr;
  Py_CLEAR(p->given);
  PyObject_GC_Del(self);
  while (next && Py_REFCNT(next) == 1 && Py_TYPE(next) == &g_pointer_type) {
    auto* link = reinterpret_cast<PointerObject*>(next);
    PyObject* after = link->next;
    link->next = nullptr;
    Py_DECREF(next);
    next = after;
  }
  Py_XDECREF(next);
}

// The collector's view: the kept values and the proxy chained behind.
int pointer_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* p = reinterpret_cast<PointerObject*>(self);
  Py_VISIT(p->given);
  Py_VISIT(p->next);
  return 0;
}

// Breaks a cycle through the kept values (the only references a proxy holds
// that may lead anywhere: a chain holds proxies, and has no cycle of its own).
// The structure's bytes are left as they are.
int pointer_clear(PyObject* self) {
  auto* p = reinterpret_cast<PointerObject*>(self);
  p->given_members = 0;
  Py_CLEAR(p->given);
  return 0;
}

PyObject* pointer_repr(PyObject* self) {
  auto* p = reinterpret_cast<PointerObject*>(self);
  PyObject* text = PyUnicode_FromFormat("<Swig Object of type '%s' at %p>", display_of(p), self);
  if (text && p->next) {
    PyObject* rest = PyObject_Repr(p->next);
    if (!rest) {
      Py_DECREF(text);
      return nullptr;
    }
    PyObject* joined = PyUnicode_Concat(text, rest);
    Py_DECREF(rest);
    Py_SETREF(text, joined);
  }
  return text;
}

PyObject* pointer_richcompare(PyObject* a, PyObject* b, int op) {
  if ((op != Py_EQ && op != Py_NE) || !is_pointer_object(a) || !is_pointer_object(b))
    Py_RETURN_NOTIMPLEMENTED;
  const bool same = reinterpret_cast<PointerObject*>(a)->ptr ==
                    reinterpret_cast<PointerObject*>(b)->ptr;
  return PyBool_FromLong(op == Py_EQ ? same : !same);
}

Py_hash_t pointer_hash(PyObject* self) {
  const auto address = reinterpret_cast<std::uintptr_t>(reinterpret_cast<PointerObject*>(self)->ptr);
  const Py_hash_t h = static_cast<Py_hash_t>((address >> 4) | (address << (8 * sizeof(address) - 4)));
  return h == -1 ? -2 : h;
}

PyObject* pointer_int(PyObject* self) {
  return PyLong_FromVoidPtr(reinterpret_cast<PointerObject*>(self)->ptr);
}

PyObject* pointer_disown(PyObject* self, PyObject*) {
  reinterpret_cast<PointerObject*>(self)->own = 0;
  Py_RETURN_NONE;
}

PyObject* pointer_acquire(PyObject* self, PyObject*) {
  reinterpret_cast<PointerObject*>(self)->own = 1;
  Py_RETURN_NONE;
}

PyObject* pointer_own(PyObject* self, PyObject* args) {
  PyObject* value = nullptr;
  if (!PyArg_UnpackTuple(args, "own", 0, 1, &value)) return nullptr;
  auto* p = reinterpret_cast<PointerObject*>(self);
  PyObject* old = PyBool_FromLong(p->own);
  if (value) {
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) {
      Py_DECREF(old);
      return nullptr;
    }
    p->own = truth;
  }
  return old;
}

PyObject* pointer_append(PyObject* self, PyObject* other) {
  if (!is_pointer_object(other)) {
    PyErr_SetString(PyExc_TypeError, "Attempt to append a non SwigPyObject");
    return nullptr;
  }
  // Chains stay free of cycles, so that every walk along one ends.
  for (PointerObject* q = reinterpret_cast<PointerObject*>(other); q; q = next_pointer_object(q)) {
    if (reinterpret_cast<PyObject*>(q) == self) {
      PyErr_SetString(PyExc_ValueError, "Attempt to append a SwigPyObject that would make a cycle");
      return nullptr;
    }
  }
  auto* p = reinterpret_cast<PointerObject*>(self);
  Py_INCREF(other);
  Py_XSETREF(p->next, other);
  track_pointer_object(p);
  Py_RETURN_NONE;
}

PyObject* pointer_next(PyObject* self, PyObject*) {
  PyObject* next = reinterpret_cast<PointerObject*>(self)->next;
  return Py_NewRef(next ? next : Py_None);
}

PyMethodDef g_pointer_methods[] = {
    {"disown", pointer_disown, METH_NOARGS, "releases ownership of the pointer"},
    {"acquire", pointer_acquire, METH_NOARGS, "acquires ownership of the pointer"},
    {"own", pointer_own, METH_VARARGS, "returns/sets ownership of the pointer"},
    {"append", pointer_append, METH_O, "appends another pointer object"},
    {"next", pointer_next, METH_NOARGS, "returns the next pointer object"},
    {nullptr, nullptr, 0, nullptr},
};

PyNumberMethods g_pointer_number = {};

// The pointer types of the modules of one interpreter are listed in the
// runtime's placeholder module, so that each module recognises the pointer
// objects of the others by identity (never by a type's name alone).
constexpr const char* kPointerTypesName = "pointer_types";

void announce_pointer_type() {
  PyObject* holder = PyImport_AddModule(kRuntimeModule);  // borrowed
  if (!holder) {
    PyErr_Clear();
    return;
  }
  PyObject* dict = PyModule_GetDict(holder);  // borrowed
  PyObject* list = PyDict_GetItemString(dict, kPointerTypesName);
  if (!list || !PyList_Check(list)) {
    PyObject* made = PyList_New(0);
    if (!made || PyDict_SetItemString(dict, kPointerTypesName, made) < 0) {
      Py_XDECREF(made);
      PyErr_Clear();
      return;
    }
    Py_DECREF(made);
    list = made;
  }
  if (PySequence_Contains(list, reinterpret_cast<PyObject*>(&g_pointer_type)) == 0 &&
      PyList_Append(list, reinterpret_cast<PyObject*>(&g_pointer_type)) < 0)
    PyErr_Clear();
}

bool is_sibling_pointer_type(PyTypeObject* type) {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  PyObject* holder = modules ? PyDict_GetItemString(modules, kRuntimeModule) : nullptr;
  if (!holder || !PyModule_Check(holder)) return false;
  PyObject* list = PyDict_GetItemString(PyModule_GetDict(holder), kPointerTypesName);
  if (!list || !PyList_Check(list)) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
    if (PyList_GET_ITEM(list, i) == reinterpret_cast<PyObject*>(type)) return true;
  return false;
}

}  // namespace

bool ready_pointer_type() {
  if (g_pointer_type.tp_flags & Py_TPFLAGS_READY) return true;
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&g_pointer_type), 1);  // a static type is never freed
  g_pointer_number.nb_int = pointer_int;
  g_pointer_type.tp_name = "SwigPyObject";
  g_pointer_type.tp_doc = "Swig object carries a C/C++ instance pointer";
  g_pointer_type.tp_basicsize = sizeof(PointerObject);
  g_pointer_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  g_pointer_type.tp_dealloc = pointer_dealloc;
  g_pointer_type.tp_traverse = pointer_traverse;
  g_pointer_type.tp_clear = pointer_clear;
  g_pointer_type.tp_repr = pointer_repr;
  g_pointer_type.tp_richcompare = pointer_richcompare;
  g_pointer_type.tp_hash = pointer_hash;
  g_pointer_type.tp_as_number = &g_pointer_number;
  g_pointer_type.tp_methods = g_pointer_methods;
  if (PyType_Ready(&g_pointer_type) != 0) return false;
  announce_pointer_type();
  return true;
}

void track_pointer_object(PointerObject* p) {
  auto* self = reinterpret_cast<PyObject*>(p);
  // Another module's proxy (a structure type the modules share) is tracked
  // as this module's: every module's pointer type takes part.
  if (PyType_IS_GC(Py_TYPE(self)) && !PyObject_GC_IsTracked(self)) PyObject_GC_Track(self);
}

PyObject* this_name() {
  if (!g_this_name) g_this_name = PyUnicode_InternFromString("this");
  return g_this_name;
}

void release_this_name() { Py_CLEAR(g_this_name); }

bool is_pointer_object(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  if (type == &g_pointer_type) return true;
  // Another module's pointer type has the same name; a look-alike of another
  // origin (a Python class named so, say) is not a pointer object.
  return type->tp_name[0] == 'S' && std::strcmp(type->tp_name, "SwigPyObject") == 0 &&
         is_sibling_pointer_type(type);
}

namespace {

// The offset of the object slot `name` that the objects of `type` read the
// ordinary way (the type's own attribute lookup, a slot its classes declare,
// nothing else of that name before it), or 0 (a property, a slot of another
// class put there, no such attribute...). Gives the type a version.
Py_ssize_t plain_slot_offset(PyTypeObject* type, PyObject* name) {
  if (type->tp_getattro != PyObject_GenericGetAttr) return 0;
  PyObject* found = _PyType_Lookup(type, name);  // borrowed; gives the type a version
  if (!found || !Py_IS_TYPE(found, &PyMemberDescr_Type) || type->tp_version_tag == 0) return 0;
  const auto* descriptor = reinterpret_cast<PyMemberDescrObject*>(found);
  const PyMemberDef* member = descriptor->d_member;
  if (!PyType_IsSubtype(type, PyDescr_TYPE(descriptor)) || member->type != T_OBJECT_EX ||
      member->flags != 0 || member->offset <= 0)
    return 0;
  return member->offset;
}

// Where the attribute "this" of instances of a type is: a slot (the structure,
// API and callback classes keep it in one), its entry of a small table. Touched
// only with the interpreter lock held.
constexpr std::size_t kThisSlots = 64;
SlotCache g_this_slots[kThisSlots];

SlotCache& this_slot_entry(PyTypeObject* type) {
  const auto v = reinterpret_cast<std::uintptr_t>(type);
  return g_this_slots[((v >> 4) ^ (v >> 10)) % kThisSlots];
}

// The offset of the slot that holds obj's "this", or 0 when obj's type does
// not read "this" from a slot of its own the ordinary way.
Py_ssize_t this_slot_offset(PyObject* obj, PyObject* name) {
  PyTypeObject* type = Py_TYPE(obj);
  return cached_slot_offset(this_slot_entry(type), type, name);
}

}  // namespace

Py_ssize_t find_slot_offset(SlotCache& cache, PyTypeObject* type, PyObject* name) {
  const Py_ssize_t offset = plain_slot_offset(type, name);
  if (offset) cache = {type, type->tp_version_tag, offset};
  return offset;
}

PointerObject* pointer_in_slot(PyObject* obj, const TypeDescriptor* type) {
  PyObject* name = this_name();
  const Py_ssize_t offset = name ? this_slot_offset(obj, name) : 0;
  if (!offset) return nullptr;
  PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
  if (!value || !Py_IS_TYPE(value, &g_pointer_type)) return nullptr;
  auto* p = reinterpret_cast<PointerObject*>(value);
  return p->type == type ? p : nullptr;
}

namespace {

// obj's attribute "this" (new reference), or null with an error.
PyObject* this_of(PyObject* obj, PyObject* name) {
  if (const Py_ssize_t offset = this_slot_offset(obj, name)) {
    PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
    if (value) return Py_NewRef(value);
  }
  return PyObject_GetAttr(obj, name);
}

}  // namespace

FoundPointer::FoundPointer(PyObject* obj) {
  if (obj == Py_None) return;
  if (is_pointer_object(obj)) {
    found_ = reinterpret_cast<PointerObject*>(obj);
    return;
  }
  PyObject* name = this_name();
  if (!name) {
    PyErr_Clear();
    return;
  }
  // The walk is bounded: an object whose "this" leads back to itself has no
  // pointer object.
  int depth = 0;
  PyObject* current = this_of(obj, name);
  while (current && !is_pointer_object(current)) {
    PyObject* next = ++depth < kMaxThisDepth ? this_of(current, name) : nullptr;
    Py_DECREF(current);
    current = next;
  }
  if (!current) {
    PyErr_Clear();
    return;
  }
  hold_ = current;
  found_ = reinterpret_cast<PointerObject*>(current);
}

PointerObject* next_pointer_object(const PointerObject* p) {
  return p->next && is_pointer_object(p->next) ? reinterpret_cast<PointerObject*>(p->next)
                                               : nullptr;
}

PtrResult convert_pointer(PyObject* obj, void** out, TypeDescriptor* want, int flags,
                          bool* was_owned) {
  *out = nullptr;
  if (was_owned) *was_owned = false;
  if (obj == Py_None) return (flags & kPtrNoNone) ? PtrResult::mismatch : PtrResult::ok;
  FoundPointer found(obj);
  for (PointerObject* p = found.get(); p; p = next_pointer_object(p)) {
    if (p->type != want && (!p->type || std::strcmp(p->type->name, want->name) != 0)) continue;
    if (p->detached) return PtrResult::detached;
    *out = p->ptr;
    if (flags & kPtrDisown) {
      // A destroy hook's stand-in carries its dying owner's ownership, once.
      const bool owned = p->own != 0 || std::erase(stand_ins(), p) != 0;
      if (was_owned) *was_owned = owned;
      if (owned && (flags & kPtrDetachOwned)) {
        p->detached = 1;
        p->ptr = nullptr;
      }
      p->own = 0;
    }
    return PtrResult::ok;
  }
  return PtrResult::mismatch;
}

PyObject* wrap_pointer(void* ptr, TypeDescriptor* type, int flags, PyObject** made) {
  if (made) *made = nullptr;
  if (!ptr) Py_RETURN_NONE;
  PyObject* pointer =
      reinterpret_cast<PyObject*>(new_pointer_object(ptr, type, (flags & kWrapOwn) ? 1 : 0));
  if (!pointer) return nullptr;
  if (made) *made = Py_NewRef(pointer);
  ClassData* data = type->class_data;
  if ((flags & kWrapBare) || !data || !data->klass) return pointer;
  if (!PyType_Check(data->klass)) {
    PyErr_Format(PyExc_TypeError, "the class registered for '%s' is not a class", type->display);
    Py_DECREF(pointer);
    return nullptr;
  }
  // An instance made the way the class's __new__ makes one, without __init__.
  auto* klass = reinterpret_cast<PyTypeObject*>(data->klass);
  // No keywords: no dictionary made per instance (this runs for every
  // structure lent to a callback).
  PyObject* no_args = PyTuple_New(0);  // the interpreter's shared empty tuple
  PyObject* instance = nullptr;
  if (no_args && klass->tp_new)
    instance = klass->tp_new(klass, no_args, nullptr);
  else if (no_args)
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", klass->tp_name);
  Py_XDECREF(no_args);
  if (instance && PyObject_SetAttr(instance, this_name(), pointer) < 0) Py_CLEAR(instance);
  Py_DECREF(pointer);
  return instance;
}

void detach_pointer(PyObject* obj) {
  FoundPointer found(obj);
  if (PointerObject* p = found.get()) {
    p->detached = 1;
    p->ptr = nullptr;
  }
}

PyObject* delete_native(PyObject* arg, TypeDescriptor* type, const char* function,
                        void (*destroy)(void*)) {
  void* address = nullptr;
  bool owned = false;
  const PtrResult result =
      convert_pointer(arg, &address, type, kPtrDisown | kPtrDetachOwned, &owned);
  if (result == PtrResult::mismatch) {
    raise_argument_error(Conv::type_error, function, 1, type->display);
    return nullptr;
  }
  if (result == PtrResult::ok && address && owned) {
    LockRelease unlocked;
    destroy(address);
  }
  Py_RETURN_NONE;
}

PyObject* register_class(TypeDescriptor* type, PyObject* arg) {
  PyObject* klass = arg;
  if (PyTuple_Check(arg)) {
    if (PyTuple_GET_SIZE(arg) != 1) {
      PyErr_Format(PyExc_TypeError, "%s expected %s%d arguments, got %d", "swigregister", "", 1,
                   static_cast<int>(PyTuple_GET_SIZE(arg)));
      return nullptr;
    }
    klass = PyTuple_GET_ITEM(arg, 0);
  }
  auto* data = new ClassData;
  data->klass = Py_NewRef(klass);
  data->destroy = PyObject_GetAttrString(klass, "__swig_destroy__");
  if (!data->destroy) PyErr_Clear();
  data->destroy_takes_object = data->destroy && PyCFunction_Check(data->destroy) &&
                               (PyCFunction_GET_FLAGS(data->destroy) & METH_O);
  ClassData* old = type->owns_class_data ? type->class_data : nullptr;
  type->class_data = data;
  type->owns_class_data = 1;
  if (old) {
    Py_XDECREF(old->klass);
    Py_XDECREF(old->destroy);
    delete old;
  }
  Py_RETURN_NONE;
}

PyObject* attach_pointer(PyObject* args) {
  PyObject *instance, *pointer;
  if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 2) {
    PyErr_Format(PyExc_TypeError, "%s expected %s%d arguments, got %d", "swiginit", "", 2,
                 PyTuple_Check(args) ? static_cast<int>(PyTuple_GET_SIZE(args)) : 0);
    return nullptr;
  }
  instance = PyTuple_GET_ITEM(args, 0);
  pointer = PyTuple_GET_ITEM(args, 1);
  FoundPointer existing(instance);
  if (existing.get()) return pointer_append(reinterpret_cast<PyObject*>(existing.get()), pointer);
  if (PyObject_SetAttr(instance, this_name(), pointer) < 0) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace velobind
