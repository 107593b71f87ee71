// set_null and is_null given pointer objects of the plain pointer types, which
// no module function hands out to Python.
#include <cfloat>
#include <string>

#include "binding/common/nullmarkers.h"
#include "binding/common/pyobjects.h"
#include "pyfixture.h"

namespace bindtest {
namespace {

using NullMarkerTest = PythonTest;

// Packs the argument into a tuple, as the functions under test expect. "NS" is the prefix that
// shows up in their overload messages, such as NS::is_null.
PyObject* call(PyObject* (*function)(PyObject*, const char*), PyObject* arg) {
  Ref args(PyTuple_Pack(1, arg));
  return function(args.get(), "NS");
}

TEST_F(NullMarkerTest, SetNullStoresTheMarkerThroughAReference) {
  int i = 0;
  double d = 0;
  // Starts as 'x' because the char marker is the zero byte; a zero start would hide a missing
  // write.
  char c = 'x';
  short s = 0;
  long long ll = 0;
  struct {
    void* address;
    velobind::TypeSlot& type;
  } targets[] = {{&i, velobind::int_pointer_type},
                 {&d, velobind::double_pointer_type},
                 {&c, velobind::char_pointer_type},
                 {&s, velobind::short_pointer_type},
                 {&ll, velobind::long_long_pointer_type}};
  // Each pointer object lends the address of a local, so the marker lands in the variables checked
  // after the loop.
  for (auto& target : targets) {
    Ref pointer(velobind::wrap_pointer(target.address, target.type.get()));
    Ref result(call(velobind::python_set_null, pointer.get()));
    EXPECT_EQ(result.get(), Py_None) << take_error();
  }
  // The integer markers are the largest values of their types, and the double marker is DBL_MAX.
  EXPECT_EQ(i, 2147483647);
  EXPECT_EQ(d, DBL_MAX);
  EXPECT_EQ(c, '\0');
  EXPECT_EQ(s, 32767);
  EXPECT_EQ(ll, 9223372036854775807LL);
}

// An argument whose "this" counts its lookups: set_null and is_null look it up
// once, whichever overload its pointer object fits, and when it leads to none.
TEST_F(NullMarkerTest, TheArgumentIsLookedUpOnce) {
  // `this` is a property, so each lookup runs Python code and is counted. A lookup repeated per
  // overload would raise the count above one.
  run("class Counted:\n"
      "    looks = 0\n"
      "    def __init__(self, answer):\n"
      "        self.answer = answer\n"
      "    @property\n"
      "    def this(self):\n"
      "        Counted.looks += 1\n"
      "        return self.answer\n");
  int i = 0;
  double d = 0;
  char c = 'x';
  short s = 0;
  long long ll = 0;
  // Two blanks, a text that is_null is expected to report as null.
  char text[] = "  ";
  // `address` and `type` are null together: the first chooses the answer, the second the label in
  // the messages.
  struct Row {
    PyObject* (*function)(PyObject*, const char*);
    void* address;  // null: "this" answers 5, no pointer object
    velobind::TypeSlot* type;
    PyObject* expected;  // null: TypeError
  } rows[] = {{velobind::python_set_null, &i, &velobind::int_pointer_type, Py_None},
              {velobind::python_set_null, &d, &velobind::double_pointer_type, Py_None},
              {velobind::python_set_null, &c, &velobind::char_pointer_type, Py_None},
              {velobind::python_set_null, &s, &velobind::short_pointer_type, Py_None},
              {velobind::python_set_null, &ll, &velobind::long_long_pointer_type, Py_None},
              {velobind::python_set_null, nullptr, nullptr, nullptr},
              {velobind::python_is_null, text, &velobind::char_pointer_type, Py_True},
              {velobind::python_is_null, nullptr, nullptr, nullptr}};
  for (const Row& row : rows) {
    bind("answer", row.address ? velobind::wrap_pointer(row.address, row.type->get()) : PyLong_FromLong(5));
    // The count restarts for each row, and creating the object does not read `this`.
    run("Counted.looks = 0\n"
        "argument = Counted(answer)\n");
    Ref argument(eval("argument"));
    const char* what = row.type ? row.type->get()->display : "no pointer object";
    Ref result(call(row.function, argument.get()));
    // Taken before the next eval, so that an expected TypeError is not still pending when Python
    // code runs again.
    const std::string error = take_error(PyExc_TypeError);
    // For the refused rows both sides are null.
    EXPECT_EQ(result.get(), row.expected) << what << ": " << error;
    if (!row.expected) {
      // rfind from position 0 can match only at the start, so this tests a prefix.
      EXPECT_EQ(error.rfind("Wrong number or type of arguments", 0), 0u) << what << ": " << error;
    }
    Ref looks(eval("Counted.looks"));
    EXPECT_EQ(PyLong_AsLong(looks.get()), 1) << what;
  }
}

// The type fits but the object has been detached, so the answer is a ValueError about a null
// reference and not the TypeError of an argument that fits no overload.
TEST_F(NullMarkerTest, SetNullRefusesANullReference) {
  int i = 0;
  Ref pointer(velobind::wrap_pointer(&i, velobind::int_pointer_type.get()));
  velobind::detach_pointer(pointer.get());
  EXPECT_FALSE(Ref(call(velobind::python_set_null, pointer.get())));
  EXPECT_EQ(take_error(PyExc_ValueError),
            "invalid null reference in method 'set_null', argument 1 of type 'int &'");
}

TEST_F(NullMarkerTest, IsNullReadsTheTextOfACharPointer) {
  struct Case {
    // The empty text and three blanks count as null, whereas a single blank does not; neither does
    // a text with a letter among its blanks.
    const char* text;
    PyObject* expected;
  } cases[] = {{"", Py_True}, {" ", Py_False}, {"   ", Py_True}, {" x ", Py_False}, {"a", Py_False}};
  for (const Case& c : cases) {
    // The cast drops const only because wrap_pointer takes an untyped address.
    Ref pointer(velobind::wrap_pointer(const_cast<char*>(c.text), velobind::char_pointer_type.get()));
    Ref result(call(velobind::python_is_null, pointer.get()));
    EXPECT_EQ(result.get(), c.expected) << '"' << c.text << '"' << take_error();
  }
  // Another pointer type fits no overload.
  int i = 0;
  // is_null is refused here although set_null accepts the same pointer type; the message lists the
  // one signature it could have matched.
  Ref pointer(velobind::wrap_pointer(&i, velobind::int_pointer_type.get()));
  EXPECT_FALSE(Ref(call(velobind::python_is_null, pointer.get())));
  EXPECT_NE(take_error(PyExc_TypeError).find("NS::is_null(char const *)\n"), std::string::npos);
}

}  // namespace
}  // namespace bindtest
