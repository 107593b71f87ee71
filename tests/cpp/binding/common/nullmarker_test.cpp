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

PyObject* call(PyObject* (*function)(PyObject*, const char*), PyObject* arg) {
  Ref args(PyTuple_Pack(1, arg));
  return function(args.get(), "NS");
}

TEST_F(NullMarkerTest, SetNullStoresTheMarkerThroughAReference) {
  int i = 0;
  double d = 0;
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
  for (auto& target : targets) {
    Ref pointer(velobind::wrap_pointer(target.address, target.type.get()));
    Ref result(call(velobind::python_set_null, pointer.get()));
    EXPECT_EQ(result.get(), Py_None) << take_error();
  }
  EXPECT_EQ(i, 2147483647);
  EXPECT_EQ(d, DBL_MAX);
  EXPECT_EQ(c, '\0');
  EXPECT_EQ(s, 32767);
  EXPECT_EQ(ll, 9223372036854775807LL);
}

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
    const char* text;
    PyObject* expected;
  } cases[] = {{"", Py_True}, {" ", Py_False}, {"   ", Py_True}, {" x ", Py_False}, {"a", Py_False}};
  for (const Case& c : cases) {
    Ref pointer(velobind::wrap_pointer(const_cast<char*>(c.text), velobind::char_pointer_type.get()));
    Ref result(call(velobind::python_is_null, pointer.get()));
    EXPECT_EQ(result.get(), c.expected) << '"' << c.text << '"' << take_error();
  }
  // Another pointer type fits no overload.
  int i = 0;
  Ref pointer(velobind::wrap_pointer(&i, velobind::int_pointer_type.get()));
  EXPECT_FALSE(Ref(call(velobind::python_is_null, pointer.get())));
  EXPECT_NE(take_error(PyExc_TypeError).find("NS::is_null(char const *)\n"), std::string::npos);
}

}  // namespace
}  // namespace bindtest
