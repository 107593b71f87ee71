// Shared bodies of the structure functions: one setter and one getter per
// member kind, the constructor and destructor, and the pins that keep a
// structure while an access runs without the interpreter lock. The lending of
// structures to callbacks is in lending.cpp, the dictionaries in
// structuredict.cpp.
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

#include "binding/common/interpreterexit.h"
#include "binding/common/lockrelease.h"
#include "binding/common/pyconvert.h"
#include "binding/common/textconv.h"
#include "platform/thread.h"

namespace velobind {

using meta::Kind;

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
}

namespace {

// Accesses in progress, counted per stripe of addresses. A setter or getter
// pins its structure (with the interpreter lock held) before it releases the
// lock to touch the memory, and unpins it before taking the lock again.
// Freeing and revoking mark the proxy first, with the lock held, so no new
// access can start, then wait for the stripe to drain; two structures sharing
// a stripe only make that wait a little longer.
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

// A converted setter value.
struct Value {
  std::string text;  // UTF-8, at most N-1 bytes (text members)
  long long integer = 0;
  double real = 0;
  char character = 0;
};

// A text value: a str (strict UTF-8), None (empty) or a char * proxy (its
// bytes up to the NUL; a null one is empty), at most room bytes of UTF-8.
Conv text_value(PyObject* obj, std::size_t room, std::string* out) {
  out->clear();
  if (obj == Py_None) return Conv::ok;
  const char* bytes = nullptr;
  std::size_t length = 0;
  if (PyUnicode_Check(obj)) {
    Py_ssize_t size = 0;
    bytes = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!bytes) {
      PyErr_Clear();
      return Conv::type_error;
    }
    length = static_cast<std::size_t>(size);
  } else {
    void* address = nullptr;
    if (convert_pointer(obj, &address, char_pointer_type.get()) !=
        PtrResult::ok)
      return Conv::type_error;
    bytes = static_cast<const char*>(address);
    length = bytes ? std::strlen(bytes) : 0;
  }
  if (length > room) return Conv::type_error;
  out->assign(bytes ? bytes : "", length);
  return Conv::ok;
}

Conv convert_value(const meta::MemberInfo& m, PyObject* obj, Value* v) {
  switch (m.kind) {
    case Kind::Text:
      return text_value(obj, m.size - 1, &v->text);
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

// Member copies, serialised per stripe of structure addresses: a store and a
// load of the same structure never overlap, so a reader sees a value that was
// set, never a mix of two. Held only for the byte copy, never with the
// interpreter lock, and never while another is held.
class CopyLock {
 public:
  explicit CopyLock(const void* structure) : flag_(flag_of(structure)) {
    for (int spins = 0; flag_.test_and_set(std::memory_order_acquire); ++spins)
      if (spins >= 64) VeloBase::plat::yield_thread();
  }
  ~CopyLock() { flag_.clear(std::memory_order_release); }
  CopyLock(const CopyLock&) = delete;
  CopyLock& operator=(const CopyLock&) = delete;

 private:
  struct alignas(64) Stripe {
    std::atomic_flag flag = ATOMIC_FLAG_INIT;
  };
  static std::atomic_flag& flag_of(const void* structure) {
    static Stripe stripes[kPinStripes];
    const auto v = reinterpret_cast<std::uintptr_t>(structure);
    return stripes[((v >> 4) ^ (v >> 12)) % kPinStripes].flag;
  }
  std::atomic_flag& flag_;
};

// Stores a converted value; runs without the interpreter lock.
void store(const meta::MemberInfo& m, char* base, const Value& v) {
  // The member's new bytes, made before the copy: a text converted and padded
  // with zeros to the whole member, a number in its own width.
  std::string text;
  char scalar[8] = {};
  const char* bytes = scalar;
  switch (m.kind) {
    case Kind::Text:
      text = utf8ToGb2312(v.text);
      text.resize(m.size - 1);
      text.resize(m.size);
      bytes = text.data();
      break;
    case Kind::Char:
      scalar[0] = v.character;
      break;
    case Kind::Short: {
      const short s = static_cast<short>(v.integer);
      std::memcpy(scalar, &s, sizeof s);
      break;
    }
    case Kind::Int: {
      const int i = static_cast<int>(v.integer);
      std::memcpy(scalar, &i, sizeof i);
      break;
    }
    case Kind::Int64:
      std::memcpy(scalar, &v.integer, sizeof v.integer);
      break;
    case Kind::Double:
      std::memcpy(scalar, &v.real, sizeof v.real);
      break;
    case Kind::UInt16:
      return;
  }
  CopyLock lock(base);
  std::memcpy(base + m.offset, bytes, m.size);
}

// Reads a member into v (a text member converted to UTF-8); runs without the
// interpreter lock.
void load(const meta::MemberInfo& m, const char* base, Value* v) {
  std::string raw(m.size, '\0');
  {
    CopyLock lock(base);
    std::memcpy(raw.data(), base + m.offset, m.size);
  }
  const char* at = raw.data();
  switch (m.kind) {
    case Kind::Text:
      v->text = gb2312ToUtf8(std::string_view(at, strnlen(at, m.size)));
      return;
    case Kind::Char:
      v->character = *at;
      return;
    case Kind::Short: {
      short s;
      std::memcpy(&s, at, sizeof s);
      v->integer = s;
      return;
    }
    case Kind::Int: {
      int i;
      std::memcpy(&i, at, sizeof i);
      v->integer = i;
      return;
    }
    case Kind::Int64:
      std::memcpy(&v->integer, at, sizeof v->integer);
      return;
    case Kind::Double:
      std::memcpy(&v->real, at, sizeof v->real);
      return;
    case Kind::UInt16: {
      unsigned short u;
      std::memcpy(&u, at, sizeof u);
      v->integer = u;
      return;
    }
  }
}

PyObject* python_value(const meta::MemberInfo& m, const Value& v) {
  switch (m.kind) {
    case Kind::Text:
      return PyUnicode_DecodeUTF8(v.text.data(), static_cast<Py_ssize_t>(v.text.size()),
                                  "surrogateescape");
    case Kind::Char:
      return PyUnicode_DecodeUTF8(&v.character, 1, "surrogateescape");
    case Kind::Short:
    case Kind::Int:
    case Kind::Int64:
    case Kind::UInt16:
      return PyLong_FromLongLong(v.integer);
    case Kind::Double:
      return PyFloat_FromDouble(v.real);
  }
  Py_RETURN_NONE;
}

}  // namespace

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
  StructureArgument target;
  if (!target.find(objs[0], row.structure->type(), row.set_name.c_str(), 1, true)) return nullptr;
  const meta::MemberInfo& m = *row.member;
  Value value;
  const Conv result = convert_value(m, objs[1], &value);
  if (result != Conv::ok) {
    raise_argument_error(result, row.set_name.c_str(), 2, m.error_type);
    return nullptr;
  }
  if (!target.proxy()) Py_RETURN_NONE;  // None: no structure, nothing stored
  // Converting the value may have run Python code (a "this" lookup).
  if (!target.check(row.set_name.c_str(), 1)) return nullptr;
  StructurePin pin(target.address());
  {
    LockRelease unlocked(row.structure->policy.hold_lock);
    store(m, target.address(), value);
    pin.release();
  }
  Py_RETURN_NONE;
}

PyObject* get_member(const MemberRow& row, PyObject* arg) {
  StructureArgument target;
  if (!target.find(arg, row.structure->type(), row.get_name.c_str(), 1, false)) return nullptr;
  const meta::MemberInfo& m = *row.member;
  Value value;
  StructurePin pin(target.address());
  {
    LockRelease unlocked(row.structure->policy.hold_lock);
    load(m, target.address(), &value);
    pin.release();
  }
  if (m.kind == Kind::Text && row.structure->policy.cut_text_to_member)
    value.text.resize(std::min<std::size_t>(value.text.size(), m.size));
  return python_value(m, value);
}

PyObject* new_structure(const Structure& s) {
  void* structure = nullptr;
  {
    LockRelease unlocked(s.policy.hold_lock);
    structure = std::calloc(1, s.info.size);
  }
  if (!structure) return PyErr_NoMemory();
  PyObject* proxy =
      wrap_pointer(structure, s.type(), kWrapOwn | kWrapBare);
  if (!proxy) {
    std::free(structure);
    return nullptr;
  }
  owned_structures()[structure] = &s;
  return proxy;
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
  return register_class(s.type(), arg);
}

PyObject* init_entry(PyObject*, PyObject* args) { return attach_pointer(args); }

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
