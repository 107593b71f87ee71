// Pointer objects: their Python operations, the pointer rule, class
// registration, attachment and the destruction of owned native objects.
#include <cstdint>
#include <string>
#include <vector>

#include "binding/common/methodtable.h"
#include "binding/common/pyobjects.h"
#include "pyfixture.h"

namespace bindtest {
namespace {

using velobind::PtrResult;

// The tests compare addresses and never read the value.
struct Record {
  int value = 0;
};

// A local static is built on first use, so the part exists by the time the type slots below are
// initialised with it.
velobind::BindingPart& test_part() {
  static velobind::BindingPart part;
  return part;
}
// Two key names make two distinct types, which lets the tests offer a pointer of the wrong one.
velobind::TypeSlot record_type{test_part(), "_p_test__Record", "test::Record *"};
velobind::TypeSlot other_type{test_part(), "_p_test__Other", "test::Other *"};

// Addresses in order of destruction. They are only compared afterwards, since the records behind
// them are gone.
std::vector<void*> destroyed;

// Must receive a Record made with new. Tests that wrap a local Record have to keep it from getting
// here.
void destroy_record(void* record) {
  destroyed.push_back(record);
  delete static_cast<Record*>(record);
}

// The name given to delete_native is the one its TypeError quotes.
PyObject* delete_Record(PyObject*, PyObject* arg) {
  return velobind::delete_native(arg, record_type.get(), "delete_Record", destroy_record);
}
// Has static storage because a function object made by PyCFunction_New keeps pointing at its
// definition.
PyMethodDef delete_def = {"delete_Record", delete_Record, METH_O, nullptr};

class PointerTest : public PythonTest {
 protected:
  // The base class goes first here and last in TearDown, since unregister drops Python references
  // and needs the interpreter.
  void SetUp() override {
    PythonTest::SetUp();
    // The vector is shared by the tests, so it must not carry addresses over from an earlier one.
    destroyed.clear();
    // No class registered unless a test registers one.
    unregister();
  }
  void TearDown() override {
    unregister();
    PythonTest::TearDown();
  }
  // The descriptor outlives a single test, so a class left on it would change how the next test
  // wraps records. The references are dropped before the structure holding them is freed, and the
  // null left behind makes a repeated call do nothing.
  static void unregister() {
    velobind::TypeDescriptor* d = record_type.get();
    if (d->class_data) {
      Py_CLEAR(d->class_data->klass);
      Py_CLEAR(d->class_data->destroy);
      delete d->class_data;
      d->class_data = nullptr;
    }
  }
  // Registers a class whose __init__ must never run, with delete_Record as its destroy hook.
  void register_record_class() {
    // Bound before the class statement runs, because the class body looks the name up.
    bind("delete_Record", PyCFunction_New(&delete_def, nullptr));
    run("class Record:\n"
        "    __swig_destroy__ = delete_Record\n"
        "    def __init__(self):\n"
        "        raise AssertionError('__init__ ran')\n");
    Ref klass(eval("Record"));
    Ref none(velobind::register_class(record_type.get(), klass.get()));
    // A failed ASSERT leaves only this helper; the calling test would go on.
    ASSERT_TRUE(none);
  }
  // Dropping the last reference to the result triggers the destroy hook. The bare flag yields the
  // pointer object itself even when a class is registered.
  static PyObject* owned(Record* r) {
    return velobind::wrap_pointer(r, record_type.get(), velobind::kWrapOwn | velobind::kWrapBare);
  }
  static void* address_of(PyObject* obj, PtrResult expected = PtrResult::ok, int flags = 0) {
    // Starts at 1, which is neither null nor a record's address, so a conversion that succeeds
    // without storing anything is noticed. Callers that expect a refusal ignore the returned
    // address.
    void* address = reinterpret_cast<void*>(1);
    EXPECT_EQ(velobind::convert_pointer(obj, &address, record_type.get(), flags), expected);
    return address;
  }
};

TEST_F(PointerTest, PythonOperationsOfAPointerObject) {
  Record a, b;
  // p and q share an address but not a type, while r differs in address: equality and hash are
  // expected to follow the address alone.
  bind("p", velobind::wrap_pointer(&a, record_type.get()));
  bind("q", velobind::wrap_pointer(&a, other_type.get()));
  bind("r", velobind::wrap_pointer(&b, record_type.get()));
  bind("addr_a", PyLong_FromVoidPtr(&a));
  // own(x) returns the previous state and then sets the new one, so own(1) answers False. The
  // ownership steps end with p disowned, as its record is a local. After append, repr runs on
  // through the chain.
  run("assert type(p).__name__ == 'SwigPyObject'\n"
      "assert p.own() is False\n"
      "p.acquire(); assert p.own() is True\n"
      "p.disown(); assert p.own() is False\n"
      "assert p.own(1) is False and p.own() is True\n"
      "assert p.own(0) is True and p.own() is False\n"
      "assert int(p) == addr_a\n"
      "assert p == q and not (p != q) and p != r\n"
      "assert hash(p) == hash(q)\n"
      "assert repr(p) == \"<Swig Object of type 'test::Record *' at 0x%x>\" % id(p)\n"
      "assert p.next() is None\n"
      "try:\n"
      "    p.append(1)\n"
      "    raise AssertionError('appended')\n"
      "except TypeError as e:\n"
      "    assert str(e) == 'Attempt to append a non SwigPyObject'\n"
      "p.append(r)\n"
      "assert p.next() is r\n"
      "assert repr(p) == (\"<Swig Object of type 'test::Record *' at 0x%x>\" % id(p)) + repr(r)\n"
      "try:\n"
      "    p < r\n"
      "    raise AssertionError('ordered')\n"
      "except TypeError:\n"
      "    pass\n");
}

TEST_F(PointerTest, PointerRuleFindsTheObjectOfTheWantedType) {
  Record a, b;
  Ref p(velobind::wrap_pointer(&a, record_type.get()));
  Ref q(velobind::wrap_pointer(&b, other_type.get()));
  // bind takes over the reference it is given, so the extra one leaves p and q valid here.
  bind("p", Py_NewRef(p.get()));
  bind("q", Py_NewRef(q.get()));
  // Three ways to reach p: directly as `this`, through the `this` of another object, and behind q,
  // whose type does not fit, in q's chain.
  run("class Holder: pass\n"
      "h = Holder(); h.this = p\n"
      "outer = Holder(); outer.this = h\n"
      "chained = Holder(); chained.this = q\n"
      "q.append(p)\n");
  Ref h(eval("h")), outer(eval("outer")), chained(eval("chained")), text(eval("'x'"));

  EXPECT_EQ(address_of(p.get()), &a);
  EXPECT_EQ(address_of(h.get()), &a);
  EXPECT_EQ(address_of(outer.get()), &a);
  // The first object of the chain whose type fits.
  EXPECT_EQ(address_of(chained.get()), &a);
  // None converts to a null address unless kPtrNoNone is passed, which turns it into a mismatch.
  EXPECT_EQ(address_of(Py_None), nullptr);
  address_of(Py_None, PtrResult::mismatch, velobind::kPtrNoNone);
  address_of(text.get(), PtrResult::mismatch);
  // The same type declared by another module (same key name) is accepted.
  velobind::BindingPart elsewhere;
  // A separate slot in a separate part, so the match can rest only on the key name and not on a
  // shared descriptor.
  velobind::TypeSlot same_name{elsewhere, "_p_test__Record", "test::Record *"};
  Ref foreign(velobind::wrap_pointer(&b, same_name.get()));
  EXPECT_EQ(address_of(foreign.get()), &b);
  // The refusals above are told by the result alone; no Python exception is left set.
  EXPECT_EQ(take_error(), "");
}

// A detached object has a result of its own, apart from a mismatch, so that callers can tell the
// two cases apart.
TEST_F(PointerTest, DetachedObjectsRefuseEveryUse) {
  Record a;
  Ref p(velobind::wrap_pointer(&a, record_type.get()));
  velobind::detach_pointer(p.get());
  address_of(p.get(), PtrResult::detached);
  EXPECT_EQ(take_error(), "");
}

TEST_F(PointerTest, OwnedObjectsAreDestroyedOnceThroughTheRegisteredHook) {
  register_record_class();
  auto* first = new Record;
  auto* second = new Record;
  {
    Ref p(owned(first));
    Ref q(owned(second));
    // Python now holds the only reference to the second object, so leaving the block destroys just
    // the first.
    bind("q", q.release());
  }
  // The dying object was handed to delete_Record itself.
  EXPECT_EQ(destroyed, std::vector<void*>{first});
  // Deleting explicitly frees once; the object is then detached.
  run("delete_Record(q)\n"
      "delete_Record(q)\n"
      "assert q.own() is False\n"
      "delete_Record(None)\n"
      "del q\n");
  // The second delete_Record, the call with None and the final del add nothing to the list.
  EXPECT_EQ(destroyed, (std::vector<void*>{first, second}));
  // A lent object is never destroyed.
  Record lent;
  bind("lent", velobind::wrap_pointer(&lent, record_type.get(), velobind::kWrapBare));
  run("delete_Record(lent)\n");
  EXPECT_EQ(destroyed.size(), 2u);
  // A wrong argument names the function and the type.
  Ref wrong(eval("1"));
  // The module argument may be null because delete_Record ignores it.
  EXPECT_EQ(Ref(delete_Record(nullptr, wrong.get())).get(), nullptr);
  EXPECT_EQ(take_error(PyExc_TypeError), "in method 'delete_Record', argument 1 of type 'test::Record *'");
}

// With a Python function as hook, the dying object itself is not passed on; the hook gets another
// pointer object with the same address.
TEST_F(PointerTest, DestroyHookThatIsNotAModuleFunctionGetsAStandIn) {
  bind("delete_Record", PyCFunction_New(&delete_def, nullptr));
  run("seen = []\n"
      "def destroy(obj):\n"
      "    seen.append(int(obj))\n"
      "    delete_Record(obj)\n"
      "    raise RuntimeError('reported, not raised')\n"
      "class Record:\n"
      "    __swig_destroy__ = destroy\n");
  Ref klass(eval("Record"));
  Ref(velobind::register_class(record_type.get(), klass.get()));
  // Collects what the interpreter would otherwise print for errors that cannot be raised.
  run("import sys\n"
      "unraisable = []\n"
      "sys.unraisablehook = lambda u: unraisable.append(str(u.exc_value))\n");
  auto* record = new Record;
  PyObject* p = owned(record);
  // A pending exception survives the release; the hook's error is reported
  // as unraisable and goes no further.
  PyErr_SetString(PyExc_KeyError, "pending");
  // Drops the last reference, so the hook runs inside this call while the KeyError is pending.
  Py_DECREF(p);
  EXPECT_EQ(take_error(PyExc_KeyError), "'pending'");
  // Runs after take_error has removed the pending exception. The hook is put back before the
  // assertion, so a failure does not leave the replacement installed.
  run("sys.unraisablehook = sys.__unraisablehook__\n"
      "assert unraisable == ['reported, not raised'], unraisable\n");
  // The address goes in as a decimal number because the hook stored int(obj).
  Ref seen(eval("seen == [" + std::to_string(reinterpret_cast<std::uintptr_t>(record)) + "]"));
  EXPECT_EQ(seen.get(), Py_True);
  EXPECT_EQ(destroyed, std::vector<void*>{record});
}

// The stand-in a Python destroy hook receives is lent: own() is False while the
// hook runs, yet handing it to the destroy function frees the object once; a
// stand-in the hook keeps is detached afterwards, and a hook that frees nothing
// leaves the object alone.
TEST_F(PointerTest, DestroyHookStandInIsLentWhileItRuns) {
  bind("delete_Record", PyCFunction_New(&delete_def, nullptr));
  run("owned_seen, kept = [], []\n"
      "def destroy(obj):\n"
      "    owned_seen.append(obj.own())\n"
      "    kept.append(obj)\n"
      "    if len(kept) == 1:\n"
      "        delete_Record(obj)\n"
      "        delete_Record(obj)\n"
      "class Record:\n"
      "    __swig_destroy__ = destroy\n");
  Ref klass(eval("Record"));
  Ref(velobind::register_class(record_type.get(), klass.get()));
  auto* record = new Record;
  // The new object is dropped at once, so the hook has finished when this line ends.
  Py_DECREF(owned(record));
  // A local record is possible because the hook's second call deletes nothing.
  Record kept_alone;
  Py_DECREF(owned(&kept_alone));
  Ref seen(eval("owned_seen == [False, False]"));
  EXPECT_EQ(seen.get(), Py_True);
  EXPECT_EQ(destroyed, std::vector<void*>{record});
  Ref first(eval("kept[0]")), second(eval("kept[1]"));
  address_of(first.get(), PtrResult::detached);
  address_of(second.get(), PtrResult::detached);
}

// SetUp leaves no class registered, so the owned object has no hook to call. The loss is printed
// to stdout, which is why the capture starts before the reference is dropped.
TEST_F(PointerTest, OwnedObjectWithoutDestroyHookIsReportedAsLeak) {
  Record record;
  testing::internal::CaptureStdout();
  Py_DECREF(owned(&record));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "swig/python detected a memory leak of type 'test::Record *', no destructor found.\n");
  EXPECT_TRUE(destroyed.empty());
}

TEST_F(PointerTest, RegisteredClassWrapsLentObjectsWithoutInit) {
  register_record_class();
  Record lent;
  // Without the bare flag the result is an instance of the registered class with the pointer
  // object in `this`. Its __init__ would raise, so reaching the checks shows that it was bypassed.
  bind("obj", velobind::wrap_pointer(&lent, record_type.get()));
  bind("bare", velobind::wrap_pointer(&lent, record_type.get(), velobind::kWrapBare));
  bind("addr", PyLong_FromVoidPtr(&lent));
  run("assert type(obj) is Record\n"
      "assert type(obj.this).__name__ == 'SwigPyObject' and obj.this.own() is False\n"
      "assert int(obj.this) == addr\n"
      "assert type(bare).__name__ == 'SwigPyObject'\n");
  // A null address becomes None even though a class is registered.
  EXPECT_EQ(Ref(velobind::wrap_pointer(nullptr, record_type.get())).get(), Py_None);
  // Registration through a one-item tuple; other tuples are refused.
  Ref klass(eval("Record")), pair(eval("(Record, Record)")), single(eval("(Record,)"));
  // A tuple stands for an argument list, so its length is checked: one item registers that item,
  // two are refused.
  EXPECT_TRUE(Ref(velobind::register_class(record_type.get(), single.get())));
  EXPECT_FALSE(Ref(velobind::register_class(record_type.get(), pair.get())));
  EXPECT_EQ(take_error(PyExc_TypeError), "swigregister expected 1 arguments, got 2");
  // A class that cannot make instances leaves the error of that.
  Ref not_a_class(eval("len"));
  // Registration accepts the built-in function `len`; the TypeError appears only when an instance
  // is needed.
  EXPECT_TRUE(Ref(velobind::register_class(record_type.get(), not_a_class.get())));
  EXPECT_FALSE(Ref(velobind::wrap_pointer(&lent, record_type.get())));
  EXPECT_NE(take_error(PyExc_TypeError), "");
}

TEST_F(PointerTest, AttachSetsThisOnceAndChainsLaterObjects) {
  Record a, b;
  bind("p", velobind::wrap_pointer(&a, record_type.get()));
  bind("q", velobind::wrap_pointer(&b, record_type.get()));
  run("class Holder: pass\n"
      "h = Holder()\n");
  // Turns the result into a plain success flag. After a refusal the Python error stays set for
  // take_error to read.
  auto attach = [&](const char* args) {
    Ref tuple(eval(args));
    return Ref(velobind::attach_pointer(tuple.get())).get() != nullptr;
  };
  // The first call stores p as `this`; the second finds it there and appends q to p's chain
  // instead of replacing it.
  EXPECT_TRUE(attach("(h, p)"));
  EXPECT_TRUE(attach("(h, q)"));
  run("assert h.this is p and p.next() is q\n");
  // The first object stays the one in use.
  Ref h(eval("h"));
  EXPECT_EQ(address_of(h.get()), &a);
  // With `this` already set, the second argument goes through the append path, hence the same
  // message as p.append(1).
  EXPECT_FALSE(attach("(h, 1)"));
  EXPECT_EQ(take_error(PyExc_TypeError), "Attempt to append a non SwigPyObject");
  // The argument count is checked in both directions, too few and too many.
  EXPECT_FALSE(attach("(h,)"));
  EXPECT_EQ(take_error(PyExc_TypeError), "swiginit expected 2 arguments, got 1");
  EXPECT_FALSE(attach("(h, p, q)"));
  EXPECT_EQ(take_error(PyExc_TypeError), "swiginit expected 2 arguments, got 3");
}

}  // namespace
}  // namespace bindtest
