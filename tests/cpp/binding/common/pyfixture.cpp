/*
 * Starts one Python interpreter for the whole test program and gives each test a globals
 * dictionary of its own. run, eval and bind all work on that dictionary, so a name defined by one
 * call is visible to the next. When run or eval meets a Python exception, take_error fetches its
 * text for the test failure and clears it.
 */
#include "pyfixture.h"

#include <cstdlib>

// The interpreter keeps memory until the process ends; that is not a leak of
// the code under test.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace bindtest {
namespace {

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    // Set before initialization, which is when Python reads it; its objects then come from malloc,
    // where a sanitizer can watch them.
    setenv("PYTHONMALLOC", "malloc", 1);
    Py_InitializeEx(0);
  }
  void TearDown() override { Py_FinalizeEx(); }
};

const auto* interpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

}  // namespace

void PythonTest::SetUp() {
  globals_ = PyDict_New();
  PyDict_SetItemString(globals_, "__builtins__", PyEval_GetBuiltins());
}

void PythonTest::TearDown() {
  // The dictionary goes first, so that cycles through it, such as functions holding their globals,
  // are garbage when the collector runs.
  Py_CLEAR(globals_);
  PyGC_Collect();
  EXPECT_FALSE(PyErr_Occurred()) << take_error();
}

void PythonTest::run(const std::string& code) {
  Ref result(PyRun_String(code.c_str(), Py_file_input, globals_, globals_));
  if (!result) ADD_FAILURE() << "Python raised: " << take_error() << "\nin:\n" << code;
}

PyObject* PythonTest::eval(const std::string& expression) {
  PyObject* result = PyRun_String(expression.c_str(), Py_eval_input, globals_, globals_);
  if (!result) ADD_FAILURE() << "Python raised: " << take_error() << "\nin: " << expression;
  return result;
}

void PythonTest::bind(const char* name, PyObject* value) {
  PyDict_SetItemString(globals_, name, value);
  Py_XDECREF(value);
}

std::string PythonTest::take_error(PyObject* expected_type) {
  if (!PyErr_Occurred()) return "";
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text;
  // Another type is marked, as in "<KeyError> " before the text; a subclass of the expected type
  // is not.
  if (expected_type && !PyErr_GivenExceptionMatches(type, expected_type))
    text = std::string("<") + reinterpret_cast<PyTypeObject*>(type)->tp_name + "> ";
  if (Ref s{value ? PyObject_Str(value) : nullptr}) text += PyUnicode_AsUTF8(s.get());
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return text;
}

}  // namespace bindtest
