// Shared bodies of the structure functions: one setter and one getter per
// member kind, the constructor and destructor, and the pins that keep a
// structure while an API function reads it without the interpreter lock. The
// lending of structures to callbacks is in lending.cpp, the dictionaries in
// structuredict.cpp, the member properties in memberproperty.cpp.
#include "binding/common/structures.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "binding/common/givenvalues.h"
#include "binding/common/interpreterexit.h"
#include "binding/common/lockrelease.h"
#include "binding/common/pyconvert.h"
#include "binding/common/textconv.h"
#include "platform/thread.h"

namespace velobind {

using meta::Kind;

namespace {

std::unordered_map<std::string_view, const Structure*>& structures_by_name() {
  static auto* structures = new std::unordered_map<std::string_view, const Structure*>;
  return *structures;
}

}  // namespace

const Structure* find_structure(std::string_view name) {
  const auto found = structures_by_name().find(name);
  return found == structures_by_name().end() ? nullptr : found->second;
}

Structure::Structure(BindingPart& part, const meta::StructInfo& structure, const char* api_namespace,
                     AccessPolicy access)
    : info(structure),
      policy(access),
      slot(part, std::string("_p_") + api_namespace + "__" + structure.name,
           std::string(api_namespace) + "::" + structure.name + " *") {
  const std::string name = structure.name;
  // Reserved once: the method table keeps pointers to the names.
  rows.reserve(structure.member_count);
  for (const meta::MemberInfo& m : structure.member_list())
    rows.push_back({this, &m, name + "_" + m.name + "_set", name + "_" + m.name + "_get"});
  new_name = "new_" + name;
  delete_name = "delete_" + name;
  register_name = name + "_swigregister";
  init_name = name + "_swiginit";
  structures_by_name()[structure.name] = this;
}

namespace {

// Reads in progress without the interpreter lock, counted per stripe of
// addresses. An API function pins its structure argument (with the lock held)
// before it releases the lock to read it, and unpins it before taking the
// lock again. Freeing and revoking mark the proxy first, with the lock held,
// so no new use can start, then wait for the stripe to drain; two structures
// sharing a stripe only make that wait a little longer.
constexpr std::size_t kPinStripes = 64;
std::atomic<int> g_pins[kPinStripes];

std::atomic<int>& pins_of(const void* address) {
  const auto v = reinterpret_cast<std::uintptr_t>(address);
  return g_pins[((v >> 4) ^ (v >> 12)) % kPinStripes];
}

// Structures made by new_S and not yet freed, with their structure type.
// Touched only with the interpreter lock held.
std::unordered_map<void*, const Structure*>& owned_structures() {
  static auto* owned = new std::unordered_map<void*, const Structure*>;
  return *owned;
}

bool same_type(const PointerObject* p, const TypeDescriptor* want) {
  return p->type == want || (p->type && std::strcmp(p->type->name, want->name) == 0);
}

// A converted setter value: a text member's new bytes in GB2312 (at most
// the member's size less one), or a number, or a character.
struct Value {
  long long integer = 0;
  double real = 0;
  char character = 0;
  std::size_t text_length = 0;
  char text[kMaxConvertedBytes];  // written only for a text member
};

// A text value: a str (strict UTF-8), None (empty) or a char * proxy (its
// bytes up to the NUL; a null one is empty) of at most room bytes of UTF-8,
// converted to GB2312 into v. The conversion stops at a NUL.
Conv text_value(PyObject* obj, std::size_t room, Value* v) {
  v->text_length = 0;
  if (obj == Py_None) return Conv::ok;
  const char* bytes = nullptr;
  std::size_t length = 0;
  if (text_bytes(obj, &bytes, &length) != Conv::ok) return Conv::type_error;
  if (length > room) return Conv::type_error;
  if (length) v->text_length = utf8ToGb2312(std::string_view(bytes, length), v->text);
  return Conv::ok;
}

Conv convert_value(const meta::MemberInfo& m, PyObject* obj, Value* v) {
  switch (m.kind) {
    case Kind::Text:
      return text_value(obj, m.size - 1, v);
    case Kind::Char:
      return as_char(obj, &v->character);
    case Kind::Short: {
      short s = 0;
      const Conv r = as_short(obj, &s);
      v->integer = s;
      return r;
    }
    case Kind::Int: {
      int i = 0;
      const Conv r = as_int(obj, &i);
      v->integer = i;
      return r;
    }
    case Kind::Int64:
      return as_long_long(obj, &v->integer);
    case Kind::Double:
      return as_double(obj, &v->real);
    case Kind::UInt16:
      break;
  }
  return Conv::type_error;  // not a kind of the API structures
}

template <class T>
void put(char* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

template <class T>
T take(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Stores a converted value (a text fills the whole member, padded with
// zeros); whether `given`, the value it was converted from, is plain
// (givenvalues.h), told in the same step. Inlined into both setters: a
// call here costs a plain write more than the tests do.
[[gnu::always_inline]] inline bool store(const meta::MemberInfo& m, char* base, const Value& v,
                                         PyObject* given) {
  char* at = base + m.offset;
  switch (m.kind) {
    case Kind::Text: {
      const std::size_t length = std::min<std::size_t>(v.text_length, m.size - 1);
      std::memcpy(at, v.text, length);
      std::memset(at + length, 0, m.size - length);
      return plain_text(given, v.text_length);
    }
    case Kind::Char: *at = v.character; return plain_char(given, v.character);
    case Kind::Short: put(at, static_cast<short>(v.integer)); return plain_integer(given, v.integer);
    case Kind::Int: put(at, static_cast<int>(v.integer)); return plain_integer(given, v.integer);
    case Kind::Int64: put(at, v.integer); return plain_integer(given, v.integer);
    case Kind::Double: put(at, v.real); return plain_real(given, v.real);
    case Kind::UInt16: return false;
  }
  return false;
}

// Stores a converted value and keeps on the proxy what the bytes will not
// tell of it (givenvalues.h). A plain value on a proxy that keeps nothing
// (the common case) costs a setter two tests more than the store.
[[gnu::always_inline]] inline PyObject* store_given(const MemberRow& row, PointerObject* p, char* base,
                                                    PyObject* given, const Value& v) {
  const bool plain = store(*row.member, base, v, given);
  if (plain && !p->given) Py_RETURN_NONE;
  const auto index = static_cast<std::size_t>(&row - row.structure->rows.data());
  if (!remember_value(p, *row.member, index, &row.given_key, given, plain)) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

// A member's value as a Python object.
PyObject* member_value_at(const MemberRow& row, const char* base) {
  const meta::MemberInfo& m = *row.member;
  const char* at = base + m.offset;
  switch (m.kind) {
    case Kind::Text:
      return text_member(at, m.size,
                         row.structure->policy.cut_text_to_member ? m.size : kMaxConvertedBytes,
                         "surrogateescape");
    case Kind::Char: {
      const char c = *at;  // read before the str is made
      return PyUnicode_DecodeUTF8(&c, 1, "surrogateescape");
    }
    case Kind::Short: return PyLong_FromLong(take<short>(at));
    case Kind::Int: return PyLong_FromLong(take<int>(at));
    case Kind::Int64: return PyLong_FromLongLong(take<long long>(at));
    case Kind::Double: return PyFloat_FromDouble(take<double>(at));
    case Kind::UInt16: return PyLong_FromLong(take<unsigned short>(at));
  }
  Py_RETURN_NONE;
}

void wait_unpinned(const void* address) {
  std::atomic<int>& count = pins_of(address);
  while (count.load(std::memory_order_acquire) != 0) VeloBase::plat::yield_thread();
}

StructurePin::StructurePin(const void* address) : count_(&pins_of(address)) {
  count_->fetch_add(1, std::memory_order_acq_rel);
}

void StructurePin::release() {
  if (count_) count_->fetch_sub(1, std::memory_order_release);
  count_ = nullptr;
}

StructureArgument::~StructureArgument() { Py_XDECREF(held_); }

PointerObject* StructureArgument::locate(PyObject* obj, TypeDescriptor* type) {
  if (obj == Py_None) return nullptr;
  FoundPointer found(obj);
  for (PointerObject* p = found.get(); p; p = next_pointer_object(p)) {
    if (!same_type(p, type)) continue;
    proxy_ = p;
    // obj itself is not referenced: delete_S gets proxies in the middle of their release.
    if (reinterpret_cast<PyObject*>(p) != obj) held_ = Py_NewRef(reinterpret_cast<PyObject*>(p));
    return p;
  }
  return nullptr;
}

bool StructureArgument::find(PyObject* obj, TypeDescriptor* type, const char* function,
                             int argument, bool none_allowed) {
  type_ = type;
  if (obj == Py_None && none_allowed) return true;
  if (!locate(obj, type)) {
    raise_argument_error(Conv::type_error, function, argument, type->display);
    return false;
  }
  address_ = static_cast<char*>(proxy_->ptr);
  return check(function, argument);
}

bool StructureArgument::check(const char* function, int argument) const {
  if (proxy_ && !proxy_->detached && proxy_->ptr == address_ && address_) return true;
  PyGILState_STATE state = ensure_lock();
  PyErr_Format(PyExc_ReferenceError,
               "in method '%s', argument %d of type '%s': the structure was freed or its "
               "callback has returned",
               function, argument, type_->display);
  PyGILState_Release(state);
  return false;
}

PyObject* set_member(const MemberRow& row, PyObject* args) {
  PyObject* objs[2];
  if (unpack_arguments(args, row.set_name.c_str(), 2, 2, objs) < 0) return nullptr;
  return set_value(row, objs[0], objs[1]);
}

PyObject* set_value(const MemberRow& row, PyObject* obj, PyObject* new_value) {
  StructureArgument target;
  if (!target.find(obj, row.structure->type(), row.set_name.c_str(), 1, true)) return nullptr;
  const meta::MemberInfo& m = *row.member;
  Value value;
  const Conv result = convert_value(m, new_value, &value);
  if (result != Conv::ok) {
    raise_argument_error(result, row.set_name.c_str(), 2, m.error_type);
    return nullptr;
  }
  if (!target.proxy()) Py_RETURN_NONE;  // None: no structure, nothing stored
  // Converting the value may have run Python code (a "this" lookup).
  if (!target.check(row.set_name.c_str(), 1)) return nullptr;
  return store_given(row, target.proxy(), target.address(), new_value, value);
}

PyObject* get_member(const MemberRow& row, PyObject* arg) {
  StructureArgument target;
  if (!target.find(arg, row.structure->type(), row.get_name.c_str(), 1, false)) return nullptr;
  return member_value_at(row, target.address());
}

PyObject* set_value_of(const MemberRow& row, PointerObject* p, PyObject* new_value) {
  const meta::MemberInfo& m = *row.member;
  char* const address = static_cast<char*>(p->ptr);
  Value value;
  // Held: converting the value may run Python code (a "this" lookup) that lets
  // go of the proxy.
  Py_INCREF(reinterpret_cast<PyObject*>(p));
  const Conv result = convert_value(m, new_value, &value);
  const bool there = !p->detached && p->ptr == address;
  Py_DECREF(reinterpret_cast<PyObject*>(p));
  if (result != Conv::ok) {
    raise_argument_error(result, row.set_name.c_str(), 2, m.error_type);
    return nullptr;
  }
  if (!there) {
    PyErr_Format(PyExc_ReferenceError,
                 "in method '%s', argument 1 of type '%s': the structure was freed or its callback has returned",
                 row.set_name.c_str(), row.structure->type()->display);
    return nullptr;
  }
  return store_given(row, p, address, new_value, value);
}

namespace {

// A new zero-filled structure of s, owned as new_S makes one, wrapped as
// `flags` say; *address is its memory, and *proxy (when asked for) a new
// reference to its pointer object. The lock is given up while it is
// allocated unless the module's policy or `keep_lock` keeps it.
PyObject* new_owned_structure(const Structure& s, int flags, char** address, PyObject** proxy = nullptr,
                              bool keep_lock = false) {
  void* structure = nullptr;
  {
    LockRelease unlocked(s.policy.hold_lock || keep_lock);
    structure = std::calloc(1, s.info.size);
  }
  if (!structure) return PyErr_NoMemory();
  PyObject* made = wrap_pointer(structure, s.type(), flags, proxy);
  if (!made) {
    if (proxy && *proxy) {  // the class's instance was not made: the proxy frees nothing
      reinterpret_cast<PointerObject*>(*proxy)->own = 0;
      Py_CLEAR(*proxy);
    }
    std::free(structure);
    return nullptr;
  }
  owned_structures()[structure] = &s;
  *address = static_cast<char*>(structure);
  return made;
}

}  // namespace

PyObject* new_structure(const Structure& s) {
  char* address = nullptr;
  return new_owned_structure(s, kWrapOwn | kWrapBare, &address);
}

PyObject* new_structure_object(const Structure& s, char** address) {
  return new_owned_structure(s, kWrapOwn, address);
}

PyObject* copy_structure_object(const Structure& s, PyObject* obj) {
  StructureArgument source;
  PointerObject* p = source.locate(obj, s.type());  // held: obj, or source
  if (!p || p->detached || !p->ptr) Py_RETURN_NONE;
  char* address = nullptr;
  PyObject* proxy = nullptr;
  // The lock is kept while the copy is allocated: a request's copy is made
  // on the program's thread on the way to its send, and the lock given up
  // there would go to any thread that waits for it, for as long as that one
  // keeps it, on every request.
  PyObject* copy = new_owned_structure(s, kWrapOwn, &address, &proxy, true);
  if (!copy) return nullptr;
  // Making the copy may have run Python code (a collection's finalizers:
  // the structure may be gone since). From here until its kept values are
  // held, no Python code runs.
  KeptValues kept;
  const bool there = !p->detached && p->ptr;
  if (there) std::memcpy(address, p->ptr, s.info.size);
  if (!there || !kept.hold(p) || !kept.give(reinterpret_cast<PointerObject*>(proxy))) {
    Py_DECREF(proxy);
    Py_DECREF(copy);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
  }
  Py_DECREF(proxy);
  return copy;
}

PyObject* delete_structure(const Structure& s, PyObject* arg) {
  if (arg == Py_None) Py_RETURN_NONE;
  StructureArgument target;
  PointerObject* p = target.locate(arg, s.type());
  if (!p) {
    raise_argument_error(Conv::type_error, s.delete_name.c_str(), 1, s.type()->display);
    return nullptr;
  }
  p->own = 0;
  if (p->lent) Py_RETURN_NONE;
  // Only a structure that new_S made and that is still alive is freed: a lent
  // structure, or one freed before, is left alone.
  if (p->detached || !p->ptr) Py_RETURN_NONE;
  auto& owned = owned_structures();
  const auto it = owned.find(p->ptr);
  if (it == owned.end() || it->second != &s) Py_RETURN_NONE;
  void* structure = p->ptr;
  owned.erase(it);
  p->detached = 1;  // the proxy keeps the address but refuses every use
  wait_unpinned(structure);
  {
    LockRelease unlocked(s.policy.hold_lock);
    std::free(structure);
  }
  Py_RETURN_NONE;
}

PyObject* register_structure_class(const Structure& s, PyObject* arg) {
  PyObject* done = register_class(s.type(), arg);
  if (done) make_member_properties(s, PyTuple_Check(arg) ? PyTuple_GET_ITEM(arg, 0) : arg);
  return done;
}

PyObject* init_entry(PyObject*, PyObject* args) { return attach_pointer(args); }

PyObject* text_member(const char* at, std::size_t size, std::size_t cut, const char* errors) {
  // The bytes are copied first: the structure is read before any Python
  // object is made, as for every other kind of member.
  char copied[kMaxConvertedBytes];
  std::string longer;
  const std::size_t length = strnlen(at, size);
  const char* bytes = copied;
  if (length <= sizeof copied) {
    std::memcpy(copied, at, length);
  } else {
    longer.assign(at, length);
    bytes = longer.data();
  }
  const std::string_view text(bytes, length);
  if (is_ascii(text)) {
    return PyUnicode_DecodeUTF8(bytes, static_cast<Py_ssize_t>(std::min({length, kMaxConvertedBytes, cut})),
                                errors);
  }
  char converted[kMaxConvertedBytes];
  const std::size_t converted_length = std::min(gb2312ToUtf8(text, converted), cut);
  return PyUnicode_DecodeUTF8(converted, static_cast<Py_ssize_t>(converted_length), errors);
}

void declare_text_array_types(BindingPart& part, std::span<const meta::StructInfo* const> structures) {
  std::set<std::uint32_t> sizes;
  for (const meta::StructInfo* structure : structures)
    for (const meta::MemberInfo& m : structure->member_list())
      if (m.kind == Kind::Text) sizes.insert(m.size);
  static auto* slots = new std::vector<std::unique_ptr<TypeSlot>>;
  for (std::uint32_t size : sizes) {
    const std::string n = std::to_string(size);
    slots->push_back(std::make_unique<TypeSlot>(part, "_p_a_" + n + "__char", "char (*)[" + n + "]"));
  }
}

}  // namespace velobind
