#pragma once
// The structure functions of a module, generated from the member metadata of its
// API structures (fields/member_meta.h).
//
// For every API structure S and member M the module has S_M_set and S_M_get
// (one shared setter and getter per member kind, reached through a small
// per-row context), then new_S, delete_S, S_swigregister and S_swiginit. Each
// entry is a function of its own: a template instantiated per (structure,
// member index) that hands its row to the shared code in structures.cpp.
//
// A member is read and written with the interpreter lock held, in every
// module: the copy of a few bytes (and a text's conversion) costs less than
// giving the lock up and taking it back, which, when another thread waits
// for the lock, hands it over on every access. Modules differ in whether
// allocation and freeing keep the lock and in how a text getter bounds its
// result: AccessPolicy, given per module.
//
// The companion classes reach the members through properties over S_M_get
// and S_M_set. Registering a structure's class (S_swigregister) makes each of
// them a member property (memberproperty.cpp): a subclass of property with the
// same functions, name and docstring, which reads and writes its member
// through the same shared code without calling the functions.
//
// Ownership: new_S allocates and records the structure as owned; delete_S
// frees only structures that new_S made and that are still alive, and
// detaches the proxy it freed through. A structure lent to a callback
// (LentStructures) is detached when the callback returns. The API functions
// keep a structure argument pinned while they read it with the interpreter
// lock released; freeing and revoking wait until no pin holds it.
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/common/methodtable.h"
#include "binding/common/pyobjects.h"
#include "fields/member_meta.h"

namespace velobind {

namespace meta = ::VeloBase::meta;

struct Structure;

// Where the structure functions of modules differ.
struct AccessPolicy {
  // Keep the interpreter lock while new_S allocates and delete_S frees a
  // structure instead of releasing it around the call.
  bool hold_lock = false;
  // A text getter decodes at most the member's size in bytes of the converted
  // text (a multibyte character cut there decodes with surrogateescape).
  bool cut_text_to_member = false;
};

// One member's pair of functions.
struct MemberRow {
  const Structure* structure;
  const meta::MemberInfo* member;
  std::string set_name;  // "S_M_set"
  std::string get_name;  // "S_M_get"
  PyCFunction setter = nullptr;  // the functions' entries, set when they are added
  PyCFunction getter = nullptr;
  // The member's name as a key of the values a proxy keeps (givenvalues.h):
  // interned on first use and kept for the process.
  mutable PyObject* given_key = nullptr;
};

// One structure's functions and pointer type.
struct Structure {
  // api_namespace: the namespace of the API's types, as type names show it.
  Structure(BindingPart& part, const meta::StructInfo& info, const char* api_namespace,
            AccessPolicy policy = {});
  Structure(const Structure&) = delete;
  Structure& operator=(const Structure&) = delete;

  TypeDescriptor* type() const { return slot.get(); }

  const meta::StructInfo& info;
  const AccessPolicy policy;
  TypeSlot slot;  // "_p_<namespace>__S", "<namespace>::S *"
  std::vector<MemberRow> rows;
  std::string new_name, delete_name, register_name, init_name;
};

// The structure of this module named `name`, or null (made during static
// initialisation, read-only afterwards).
const Structure* find_structure(std::string_view name);

// Shared bodies of the structure functions. set_value is set_member's body
// after the unpacking of its two arguments.
PyObject* set_member(const MemberRow& row, PyObject* args);
PyObject* set_value(const MemberRow& row, PyObject* obj, PyObject* value);
PyObject* get_member(const MemberRow& row, PyObject* arg);
// The bodies of get_member and set_value once the structure is found: its
// proxy p (still there: not detached, its address set). set_value_of
// converts the value (which may run Python code) and stores it when p is still
// there then, as set_value does.
PyObject* member_value_at(const MemberRow& row, const char* base);
PyObject* set_value_of(const MemberRow& row, PointerObject* p, PyObject* value);
PyObject* new_structure(const Structure& s);
// A new structure of s, zero-filled and owned as new_S makes one, as an
// instance of its registered class (the bare proxy while none is
// registered); *address is its memory. New reference, or null with an error.
PyObject* new_structure_object(const Structure& s, char** address);
// A copy of the structure of s behind obj (obj, its "this", or a proxy
// chained behind), for a request to check and send whatever another thread
// sets on the program's own meanwhile: a new structure as
// new_structure_object makes one, whose bytes are the structure's and whose
// proxy keeps what the structure's proxy keeps (givenvalues.h), read in one
// step with the interpreter lock held (each setter stores with the lock
// held: every member is copied whole, as one moment of the structure). None
// when obj holds no live structure of s (none, or one freed or lent to a
// callback that has returned). New reference, or null with an error.
PyObject* copy_structure_object(const Structure& s, PyObject* obj);
PyObject* delete_structure(const Structure& s, PyObject* arg);
PyObject* register_structure_class(const Structure& s, PyObject* arg);

// The record of structure S, set when its part is filled in (static initialisation).
template <class S>
inline Structure* structure_of = nullptr;

template <class S, std::size_t I>
PyObject* set_entry(PyObject*, PyObject* args) {
  return set_member(structure_of<S>->rows[I], args);
}
template <class S, std::size_t I>
PyObject* get_entry(PyObject*, PyObject* arg) {
  return get_member(structure_of<S>->rows[I], arg);
}
template <class S>
PyObject* new_entry(PyObject*, PyObject*) {
  return new_structure(*structure_of<S>);
}
template <class S>
PyObject* delete_entry(PyObject*, PyObject* arg) {
  return delete_structure(*structure_of<S>, arg);
}
template <class S>
PyObject* register_entry(PyObject*, PyObject* arg) {
  return register_structure_class(*structure_of<S>, arg);
}
PyObject* init_entry(PyObject*, PyObject* args);

// Records a member's row as the one its entries reach (for the member properties).
void record_member_entries(MemberRow& row, PyCFunction setter, PyCFunction getter);

template <class S, std::size_t... I>
void add_member_rows(BindingPart& part, Structure& s, std::index_sequence<I...>) {
  ((record_member_entries(s.rows[I], set_entry<S, I>, get_entry<S, I>),
    part.add_method(s.rows[I].set_name.c_str(), set_entry<S, I>, METH_VARARGS),
    part.add_method(s.rows[I].get_name.c_str(), get_entry<S, I>, METH_O)),
   ...);
}

// Appends the functions of S to part, in table order, and declares its pointer type there.
template <class S>
void add_structure(BindingPart& part, const char* api_namespace, AccessPolicy policy = {}) {
  using Meta = meta::StructMeta<S>;
  static_assert([] {
    for (const meta::MemberInfo& m : Meta::members)
      if (m.kind == meta::Kind::UInt16) return false;
    return true;
  }(), "API structures have no 16-bit field ids");
  static Structure record(part, Meta::info, api_namespace, policy);
  structure_of<S> = &record;
  add_member_rows<S>(part, record, std::make_index_sequence<std::size(Meta::members)>());
  part.add_method(record.new_name.c_str(), new_entry<S>, METH_NOARGS);
  part.add_method(record.delete_name.c_str(), delete_entry<S>, METH_O);
  part.add_method(record.register_name.c_str(), register_entry<S>, METH_O);
  part.add_method(record.init_name.c_str(), init_entry, METH_VARARGS);
}

// Defines the binding part PART() holding the functions of the structures of
// LIST (an X-macro list of structure names) of the API namespace NS, whose text
// NS_TEXT the type names show; filled in on its first use and at the latest
// during static initialisation. Use it in a namespace of the module where
// ADD_STRUCTURE, a one-argument macro, is defined as
//   #define ADD_STRUCTURE(S) ::add_structure<::NS::S>(part, NS_TEXT);
// or, with the module's access policy,
//   #define ADD_STRUCTURE(S) ::add_structure<::NS::S>(part, NS_TEXT, POLICY);
#define VELO_STRUCTURE_PART(PART, LIST, ADD_STRUCTURE) \
  ::velobind::BindingPart& PART() {          \
    static ::velobind::BindingPart part;     \
    static const bool filled = [] {                    \
      LIST(ADD_STRUCTURE)                              \
      return true;                                     \
    }();                                               \
    (void)filled;                                      \
    return part;                                       \
  }                                                    \
  namespace {                                          \
  const bool PART##_filled = (PART(), true);           \
  }

// The pointer type of structure S (after static initialisation).
template <class S>
TypeDescriptor* structure_type() {
  return structure_of<S>->type();
}

// Makes each property of the class cls whose functions are the S_M_get and
// S_M_set of one member of s a member property of the same functions, name and
// docstring. A class that cannot take them keeps its properties, which behave
// the same. Interpreter lock held; raises nothing.
void make_member_properties(const Structure& s, PyObject* cls);

// A structure passed to a module function: found by the pointer rule and held
// for the length of the call. Use with the interpreter lock held.
//
//   StructureArgument order;
//   if (!order.find(arg, structure_type<CVeloZephInputOrderField>(),
//                   "CVeloZephTraderApi_ReqOrderInsert", 2, false))
//     return nullptr;
//   StructurePin pin(order.address());      // before releasing the lock
//   {
//     LockRelease unlocked;                  // lockrelease.h
//     ... read *order.address() ...
//     pin.release();                        // before taking the lock again
//   }
class StructureArgument {
 public:
  StructureArgument() = default;
  ~StructureArgument();
  StructureArgument(const StructureArgument&) = delete;
  StructureArgument& operator=(const StructureArgument&) = delete;

  // Finds the structure of `type` behind obj. None gives no structure
  // (address() null) when none_allowed and raises the TypeError below
  // otherwise. Anything else without a proxy of that type raises TypeError
  // "in method '<function>', argument <argument> of type '<display name>'"; a
  // structure freed by delete_S or lent to a callback that has returned raises
  // ReferenceError. False with the error set.
  bool find(PyObject* obj, TypeDescriptor* type, const char* function, int argument,
            bool none_allowed);
  // Whether the structure found is still there, for use after Python code may
  // have run since find(); raises ReferenceError when it is not.
  bool check(const char* function, int argument) const;
  // The proxy of `type` in obj's chain (obj itself, its "this", then the
  // proxies chained behind), or null; raises nothing.
  PointerObject* locate(PyObject* obj, TypeDescriptor* type);

  char* address() const { return address_; }
  PointerObject* proxy() const { return proxy_; }

 private:
  TypeDescriptor* type_ = nullptr;
  PointerObject* proxy_ = nullptr;
  PyObject* held_ = nullptr;  // a proxy reached through "this" or a chain
  char* address_ = nullptr;
};

// Keeps a structure from being freed or revoked while a thread reads it with
// the interpreter lock released (an API function's argument). Taken with the
// lock held, released before the lock is taken again.
class StructurePin {
 public:
  explicit StructurePin(const void* address);
  ~StructurePin() { release(); }
  StructurePin(const StructurePin&) = delete;
  StructurePin& operator=(const StructurePin&) = delete;
  void release();

 private:
  std::atomic<int>* count_;
};

// Waits until no pin holds the structure at address (freeing and revoking,
// after marking its proxy).
void wait_unpinned(const void* address);

// Structures lent to Python for the length of one callback. The callback
// director makes one scope per call, lends each structure it passes, calls the
// Python method and then lets the scope end (or calls revoke()): every proxy
// lent through it is detached, so that a structure kept by the program raises
// on access instead of touching memory the API has reused. Use with the
// interpreter lock held.
//
//   LentStructures lent;
//   PyObject* order = lent.lend(&field);   // instance of the registered class,
//                                          // a bare proxy, or None for null
//   ... call the Python method with order ...
//   Py_XDECREF(order);
//   // ~LentStructures() revokes
class LentStructures {
 public:
  LentStructures() = default;
  ~LentStructures() { revoke(); }
  LentStructures(const LentStructures&) = delete;
  LentStructures& operator=(const LentStructures&) = delete;

  // New reference (None for null), or null with a Python error.
  PyObject* lend(const void* address, TypeDescriptor* type);
  template <class S>
  PyObject* lend(const S* structure) {
    return lend(structure, structure_type<S>());
  }
  // Detaches every proxy lent so far and waits until no pin holds one of
  // their structures.
  void revoke();

 private:
  // The proxies (strong references): a callback lends a few structures at
  // most, so they fit in place and a push allocates nothing here.
  static constexpr std::size_t kInPlace = 4;
  PyObject* in_place_[kInPlace] = {};
  std::size_t count_ = 0;
  std::vector<PyObject*> more_;
};


// Declares in `part` the pointer type "char (*)[N]" ("_p_a_<N>__char") of every size N
// of a text member of the structures, in ascending size; the slots live as long as
// the process.
void declare_text_array_types(BindingPart& part, std::span<const meta::StructInfo* const> structures);

// A text member of `size` bytes at `at` as str: its bytes up to the first NUL
// converted from GB2312 (ASCII as it is), at most `cut` bytes of the
// conversion, decoded from UTF-8 with `errors` (null: strictly). New
// reference, or null with a Python error. Interpreter lock held.
PyObject* text_member(const char* at, std::size_t size, std::size_t cut, const char* errors);

// A new dictionary of a structure's members: one key per member, named as the
// member, in member order; text as str (converted from GB2312), a one-byte member
// as make_char makes it, integers as int, doubles as float. None for a null
// structure; null with a Python error when a value cannot be made. Use with the
// interpreter lock held.
PyObject* structure_dict(const meta::StructInfo& info, const void* structure,
                         PyObject* (*make_char)(const char* c));

}  // namespace velobind
