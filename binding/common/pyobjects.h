#pragma once
// Pointer objects and type descriptors of the binding runtime.
//
// A native pointer crosses to Python inside a pointer object (Python type name
// "SwigPyObject"): the address, the descriptor of its type, an ownership flag
// and an optional chain of further pointer objects. Every pointer type that
// crosses has one descriptor per module, declared as a TypeSlot; when several
// modules are loaded, descriptors with the same key name are shared through
// the type table (typetable.h), so code always reaches a descriptor through its
// slot.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

namespace velobind {

class BindingPart;

// What the companion module's class registration stores for a type.
struct ClassData {
  PyObject* klass = nullptr;    // the class (strong reference)
  PyObject* destroy = nullptr;  // its __swig_destroy__, or null (strong reference)
  int destroy_takes_object = 0; // destroy is a module function taking one object
};

// Type descriptor. Shared between modules of one interpreter, so its layout is
// part of the runtime's version (kRuntimeVersion in typetable.h).
struct TypeDescriptor {
  const char* name;           // key name, "_p_<namespace>__<class>"
  const char* display;        // "<namespace>::<class> *"
  ClassData* class_data;      // null until the class is registered
  int owns_class_data;
};

// A module's declaration of one pointer type. Registers itself with its binding
// part; get() gives the descriptor in use (this module's own or a shared one).
class TypeSlot {
 public:
  TypeSlot(BindingPart& part, std::string name, std::string display);
  TypeSlot(const TypeSlot&) = delete;
  TypeSlot& operator=(const TypeSlot&) = delete;

  TypeDescriptor* get() const { return resolved_; }
  TypeDescriptor* own() { return &own_; }
  void resolve(TypeDescriptor* d) { resolved_ = d; }

 private:
  std::string name_;
  std::string display_;
  TypeDescriptor own_;
  TypeDescriptor* resolved_;
};

// The pointer object.
struct PointerObject {
  PyObject_HEAD
  void* ptr;
  TypeDescriptor* type;
  int own;
  int detached;        // the native object is gone: uses must fail
  // Lent to a callback that is still running (set and cleared with the
  // interpreter lock held). A structure of the program's own may be lent too
  // (a callback class function called from Python): it is never freed through
  // a lent proxy.
  int lent;
  PyObject* next;      // a further pointer object, or null
  // A structure's values as the program set them where its bytes do not
  // tell them (givenvalues.h): a dictionary, or null; and which of the
  // first 64 members it holds (bit i: member i).
  PyObject* given;
  unsigned long long given_members;
};

// The pointer-object type takes part in garbage collection: a proxy's kept
// values and the proxy chained behind it are shown to the collector, so a
// cycle through them is collected. A proxy is made untracked and is tracked
// from the moment it holds either (track_pointer_object), so the proxies of
// a callback's structures, which hold neither, cost the collector nothing.
//
// Makes p known to the garbage collector (once: a proxy tracked already is
// left as it is). Lock held.
void track_pointer_object(PointerObject* p);

// Prepares the pointer-object type; idempotent. False with an exception set on failure.
bool ready_pointer_type();
// The interned attribute name "this" (borrowed; made on first use).
PyObject* this_name();
// Drops the runtime's reference to it (at the interpreter's end).
void release_this_name();

// True for a pointer object of any module of the system (pointer types are
// recognised by identity; each module lists its own in the runtime's
// placeholder module).
bool is_pointer_object(PyObject* obj);
// How many "this" attributes the pointer rule follows at most.
inline constexpr int kMaxThisDepth = 32;

// The pointer object that obj is, or that its attribute "this" leads to
// (followed while it is not a pointer object, at most kMaxThisDepth times);
// get() is null, without an error, when there is none (None has none, and is
// not looked up). obj itself is never referenced, so an object in the middle
// of its release may be passed; a pointer object reached through "this" is
// held for the FoundPointer's life.
//
// The lookup may run Python code, which may answer differently the next time:
// an entry point looks each argument up once, and every later step reads what
// that lookup found (object(): the pointer object, or null when there is none,
// which is the argument's TypeError at once), never the argument again.
class FoundPointer {
 public:
  explicit FoundPointer(PyObject* obj);
  ~FoundPointer() { Py_XDECREF(hold_); }
  FoundPointer(const FoundPointer&) = delete;
  FoundPointer& operator=(const FoundPointer&) = delete;
  PointerObject* get() const { return found_; }
  PyObject* object() const { return reinterpret_cast<PyObject*>(found_); }

 private:
  PointerObject* found_ = nullptr;
  PyObject* hold_ = nullptr;  // keeps a pointer object reached through "this" alive
};
// Where the objects of a type keep an attribute in a slot: the offset found
// for the type at one version of it. Any change to the type or its bases
// gives the type another version, and the entry holds no more.
struct SlotCache {
  PyTypeObject* type = nullptr;
  unsigned int version = 0;
  Py_ssize_t offset = 0;
};

// The offset of the object slot `name` that the objects of `type` read the
// ordinary way (the type's own attribute lookup, a slot its classes declare,
// nothing else of that name before it), from `cache` while it holds `type` at
// its version, else looked for and kept there; or 0 (a property, a slot of
// another class put there, no such attribute...: read by name). Lock held.
// (The look at the cache inline: it is on the way of every structure passed
// and every push routed; find_slot_offset looks and keeps.)
Py_ssize_t find_slot_offset(SlotCache& cache, PyTypeObject* type, PyObject* name);
inline Py_ssize_t cached_slot_offset(SlotCache& cache, PyTypeObject* type, PyObject* name) {
  if (cache.type == type && cache.version == type->tp_version_tag && cache.version != 0) return cache.offset;
  return find_slot_offset(cache, type, name);
}

// The pointer object of this module that obj's "this" slot holds directly
// (the structure, API and callback classes keep it in one), when its type is
// `type` itself: borrowed, or null. Runs no Python code and raises nothing;
// any other case (no such slot, another object there, a look-alike type of
// another module) is null, and the pointer rule above decides it.
PointerObject* pointer_in_slot(PyObject* obj, const TypeDescriptor* type);

// The pointer object chained behind p, or null.
PointerObject* next_pointer_object(const PointerObject* p);

// Result of converting a Python object to a native pointer.
enum class PtrResult {
  ok,        // *out holds the address (null for None)
  mismatch,  // not a pointer object of the wanted type
  detached,  // a pointer object of the wanted type whose native object is gone
};

enum PtrFlags : int {
  kPtrNoNone = 1,   // None does not convert
  kPtrDisown = 2,   // the pointer object found gives up ownership
  kPtrDetachOwned = 4,  // with kPtrDisown: when it owned the native object, it is
                        // detached too (the caller is about to destroy the object)
};

// The pointer rule: None gives null; a pointer object, or an object whose
// "this" leads to one, gives the address of the first object in its chain whose
// type is the wanted one (types are compared by key name). Raises nothing.
// With kPtrDisown, *was_owned (when given) tells whether the object owned it.
PtrResult convert_pointer(PyObject* obj, void** out, TypeDescriptor* want, int flags = 0,
                          bool* was_owned = nullptr);

enum WrapFlags : int {
  kWrapOwn = 1,    // the new pointer object owns the native object
  kWrapBare = 2,   // hand out the bare pointer object even when a class is registered
};

// Hands a native pointer to Python: None for null; the bare pointer object
// with kWrapBare or when no class is registered for the type; otherwise an
// instance of the registered class, made without running __init__, whose
// attribute "this" is the pointer object. New reference, or null with an error.
// With `made`, *made receives a new reference to the pointer object itself (or
// null when none was made), for a caller that detaches it later.
PyObject* wrap_pointer(void* ptr, TypeDescriptor* type, int flags = 0, PyObject** made = nullptr);

// Marks the pointer object behind obj as no longer referring to a live native
// object (a lent object after its lender took it back): later conversions
// report PtrResult::detached and nothing is destroyed through it.
void detach_pointer(PyObject* obj);

// Body of a destroy function ("delete_<class>"): takes the native object away
// from the pointer object behind arg (pointer rule, ownership taken away) and,
// when that pointer object owned it, destroys it with the interpreter lock
// released and detaches the pointer object. None, a lent object and one
// already destroyed are left alone. A wrong argument raises TypeError
// "in method '<function>', argument 1 of type '<display name>'".
PyObject* delete_native(PyObject* arg, TypeDescriptor* type, const char* function,
                        void (*destroy)(void*));

// Body of "<class>_swigregister": records the class (the argument, or the one
// item of a 1-tuple) in the descriptor's class data. New reference to None.
PyObject* register_class(TypeDescriptor* type, PyObject* arg);

// Body of "<class>_swiginit" (argument tuple: instance, pointer object).
PyObject* attach_pointer(PyObject* args);

}  // namespace velobind

namespace velobind {

// The plain pointer types every module declares (in runtime_part()).
extern TypeSlot char_pointer_type;       // "_p_char", char *
extern TypeSlot double_pointer_type;     // "_p_double", double *
extern TypeSlot int_pointer_type;        // "_p_int", int *
extern TypeSlot long_long_pointer_type;  // "_p_long_long", long long *
extern TypeSlot short_pointer_type;      // "_p_short", short *

}  // namespace velobind
