#pragma once
// The callback director of a module: a native callback object that stands for a
// Python object and forwards each callback to the Python method of the same name.
//
// A module's traits (see apiclass.h) name its callback class (Spi, kSpiClass) and how
// a structure reaches a callback (Structures):
//   LendStructures             a proxy of the API's own structure, lent for the call and
//                              detached when it returns (an instance of the registered
//                              structure class, or the bare proxy)
//   DictStructures<CharPolicy> a new dictionary, one key per member in member order, a
//                              one-byte member made by CharPolicy (CharAsText: a one-
//                              character str; CharAsBytes: bytes of length 1)
// Ints pass as int, bools as bool; an argument made by the module itself passes as
// Built{new reference}, or as Made{maker} when it must be made under the lock.
//
// The module derives its director from SpiDirector<Traits>, overriding every callback
// with a call of forward("<callback>", arguments...).
//
// A failing Python method: when the callback came from the API (its own thread), the
// error is reported through sys.unraisablehook and cleared, and the API goes on. When a
// callback class function called the callback from Python (CallbackFromPython in
// scope), the error stays set and the scope reports the failure, so that the function
// returns the error to its caller. No C++ exception leaves a callback.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "binding/common/callbacklock.h"
#include "binding/common/pushrouter.h"
#include "binding/common/pyobjects.h"
#include "binding/common/recordmaker.h"
#include "binding/common/structures.h"

namespace velobind {

// The director base: the Python object a native object stands for.
//
// The director borrows its Python object, which the pointer object alone can
// outlive (`p = Sub().this`): it watches the object through a weak reference,
// and everything that reaches the object through the director asks first
// whether it is there (self_alive). An object that takes no weak reference
// cannot be watched, so it cannot become a callback object (watch_self
// refuses it). The collector clears the weak references of a cycle it found
// unreachable before it runs the cycle's finalizers, one of which may
// resurrect the object: the director then watches it again, so that an object
// resurrected so works as before, and one that goes is seen gone.
class Director {
 public:
  // Takes no reference to self.
  explicit Director(PyObject* self) : py_self_(self) {}
  virtual ~Director();
  Director(const Director&) = delete;
  Director& operator=(const Director&) = delete;

  virtual bool get_inner(const char* method) const;
  virtual void set_inner(const char* method, bool value);

  PyObject* get_self() const { return py_self_; }
  // The first call makes the director hold one reference to its Python object,
  // which must be there (self_alive; lock held).
  void disown();
  // Watches the Python object through a weak reference, once the director is
  // made (which happens without the interpreter lock; this takes it held).
  // False with TypeError for an object that takes no weak reference.
  bool watch_self(const char* spi_class);
  // Whether the Python object is still there (lock held); never for a director
  // that does not watch it.
  bool self_alive() const;
  // Reads the record makers that the Python object's class asks for
  // (recordmaker.h), and whether it names pushes to route (pushrouter.h), once
  // the director is made (lock held). False with an error.
  bool load_records();
  // The Python object's router of pushes (its attribute "_router"; a new
  // reference), or null: it has none (lock held).
  PyObject* router() const;
  // Marks this thread as a session's own (sessionthreads.h) when the Python
  // object is a client's callback object (its class has `_session_threads`),
  // before anything of the callback runs (lock held).
  void mark_session_thread_if_client() {
    if (client_ != 0) mark_client_thread();  // (a class not the client's: nothing more per callback)
  }

 protected:
  // The makers that stand for lending structures (or making dictionaries), or
  // null when the class asked for none.
  const RecordMakers* records() const { return records_.empty() ? nullptr : &records_; }

  PyObject* py_self_;
  bool disown_flag_ = false;
  PyObject* weak_self_ = nullptr;  // a weak reference to py_self_, or null
  RecordMakers records_;
  bool routes_pushes_ = false;  // the class names pushes to route
  signed char client_ = -1;     // whether the class is a client's: -1 not looked at yet
  // Where the object keeps "_router" (pyobjects.h: cached_slot_offset).
  mutable SlotCache router_slot_;
  // The id of the Python thread state this director marked last (0: none):
  // the API's thread that brings every push is marked at its first.
  std::uint64_t marked_id_ = 0;

 private:
  // mark_session_thread_if_client's look at the class (once) and its mark.
  void mark_client_thread();
  // The weak reference was cleared (lock held): watches the object again if it
  // is not being freed.
  void self_cleared();
  static PyObject* weak_self_cleared(PyObject*, PyObject* ref);
  // The callback of the weak references (a new reference once made, or null).
  static PyObject* cleared_callback();

  std::map<std::string, bool> inner_map_;
};

// Whether a callback object argument may still reach its Python object (lock
// held): true for a plain callback object (null here) and a director whose
// Python object is there; false with ReferenceError otherwise.
bool check_self_alive(const Director* director, const char* function, int argument, const char* display);

// In scope while a callback class function calls a callback from Python.
class CallbackFromPython {
 public:
  CallbackFromPython();
  ~CallbackFromPython();
  CallbackFromPython(const CallbackFromPython&) = delete;
  CallbackFromPython& operator=(const CallbackFromPython&) = delete;

  // Whether the director's Python method failed (its error is set).
  bool failed() const;

 private:
  bool saved_;
};

// True while the calling thread runs a callback that an API delivered (not one
// called from Python): Release and Join of an API must not wait there.
bool in_api_callback();

// One callback in progress: takes the interpreter lock (unless the module's exit has
// begun or the interpreter is finishing, when active() is false and nothing is called), calls the method and,
// when it ends, reports a failure as the header says and gives the lock back.
class CallbackCall {
 public:
  CallbackCall();
  ~CallbackCall();
  CallbackCall(const CallbackCall&) = delete;
  CallbackCall& operator=(const CallbackCall&) = delete;

  bool active() const { return lock_.has_value(); }
  // Whether the API called it (not a callback function called from Python).
  bool from_api() const { return !from_python_; }
  // Hands a push to the callback object's router (pushrouter.h) in place of
  // its Python method, when the router routes it and the API called it:
  // true when it did, the arguments released, a failure reported as the
  // method's would be. False, and nothing done, otherwise.
  bool routed(const Director& director, const char* method, PyObject** argv, std::size_t count);
  // Calls self.<method>(argv[1..count]) (argv[0] is self); releases argv[1..count],
  // any of which may be null after a failed conversion (then nothing is called).
  void invoke(PyObject* self, const char* spi_class, const char* method, PyObject** argv,
              std::size_t count);

 private:
  void call(PyObject* self, const char* spi_class, const char* method, PyObject** argv, std::size_t count);

  bool from_python_;
  bool failed_ = false;
  PyObject* target_ = nullptr;  // what a report names: the bound method, or the object
  std::optional<CallbackLock> lock_;
};

// An argument the module made itself (a new reference, or null with an error).
struct Built {
  PyObject* object;
};

// An argument the module makes under the interpreter lock, when the callback's
// arguments are made: make() returns a new reference, or null with an error.
template <class F>
struct Made {
  F make;
};
template <class F>
Made(F) -> Made<F>;

// Scalars of every callback.
struct ScalarArguments {
  PyObject* to_python(int value) { return PyLong_FromLong(value); }
  PyObject* to_python(bool value) { return PyBool_FromLong(value); }
  PyObject* to_python(Built built) { return built.object; }
  template <class F>
  PyObject* to_python(const Made<F>& made) {
    return made.make();
  }
};

// Each policy names what a callback receives for the class table (classtable.h):
// kRecords, and kRecordChar for a one-byte member of a dictionary.
// A structure's record, where the callback object's class asked for records
// (recordmaker.h): the record (new reference, or null with an error), and found
// set; found false otherwise.
template <class S>
PyObject* made_record(const RecordMakers* records, S* structure, bool& found) {
  found = false;
  return records ? records->make(meta::StructMeta<S>::info, structure, found) : nullptr;
}

struct LendStructures {
  static constexpr const char* kRecords = "structure";
  static constexpr const char* kRecordChar = "str";
  static constexpr RecordForm kRecordForm = RecordForm::structure;
  class Scope : public ScalarArguments {
   public:
    explicit Scope(const RecordMakers* records) : records_(records) {}
    using ScalarArguments::to_python;
    template <class S>
    PyObject* to_python(S* structure) {
      bool found;
      PyObject* record = made_record(records_, structure, found);
      return found ? record : lent_.lend(structure);
    }

   private:
    const RecordMakers* records_;
    LentStructures lent_;  // revoked when the scope ends, right after the call
  };
};

struct CharAsText {
  static constexpr const char* kPythonType = "str";
  static PyObject* make(const char* c) { return PyUnicode_DecodeUTF8(c, 1, "surrogateescape"); }
};
struct CharAsBytes {
  static constexpr const char* kPythonType = "bytes";
  static PyObject* make(const char* c) { return PyBytes_FromStringAndSize(c, 1); }
};

template <class CharPolicy>
struct DictStructures {
  static constexpr const char* kRecords = "dict";
  static constexpr const char* kRecordChar = CharPolicy::kPythonType;
  static constexpr RecordForm kRecordForm = RecordForm::dict;
  class Scope : public ScalarArguments {
   public:
    explicit Scope(const RecordMakers* records) : records_(records) {}
    using ScalarArguments::to_python;
    template <class S>
    PyObject* to_python(S* structure) {
      bool found;
      PyObject* record = made_record(records_, structure, found);
      return found ? record : structure_dict(meta::StructMeta<S>::info, structure, &CharPolicy::make);
    }

   private:
    const RecordMakers* records_;
  };
};

template <class Traits>
class SpiDirector : public Traits::Spi, public Director {
 public:
  explicit SpiDirector(PyObject* self) : Director(self) {}

 protected:
  template <class... A>
  void forward(const char* method, A... args) {
    CallbackCall call;
    // A callback object's Python object is kept while it is registered: this
    // only guards one that reached the API some other way.
    if (!call.active() || !self_alive()) return;
    if (call.from_api()) mark_session_thread_if_client();
    // Declared after the call: structures lent for it are revoked before it ends.
    [[maybe_unused]] typename Traits::Structures::Scope scope(records());
    PyObject* argv[] = {py_self_, scope.to_python(args)...};
    if (routes_pushes_ && call.routed(*this, method, argv, sizeof...(A))) return;
    call.invoke(py_self_, Traits::kSpiClass, method, argv, sizeof...(A));
  }
};

}  // namespace velobind
