#pragma once
// An interpreter embedded in the test program, and small helpers around it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gtest/gtest.h>

#include <string>

namespace bindtest {

// A new reference released at the end of the scope.
class Ref {
 public:
  explicit Ref(PyObject* o = nullptr) : o_(o) {}
  ~Ref() { Py_XDECREF(o_); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  PyObject* get() const { return o_; }
  PyObject* release() {
    PyObject* o = o_;
    o_ = nullptr;
    return o;
  }
  void reset(PyObject* o = nullptr) {
    Py_XDECREF(o_);
    o_ = o;
  }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObject* o_;
};

// Runs Python statements in a namespace of their own (kept by the fixture).
class PythonTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Runs code; fails the test (and clears the error) when it raises.
  void run(const std::string& code);
  // Evaluates an expression; a new reference, or null after failing the test.
  PyObject* eval(const std::string& expression);
  // Binds a name in the namespace (takes a new reference).
  void bind(const char* name, PyObject* value);
  // The text of the pending exception (cleared), or "" when none is pending.
  static std::string take_error(PyObject* expected_type = nullptr);

  PyObject* globals_ = nullptr;
};

}  // namespace bindtest
