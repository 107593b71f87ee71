// Initialisation of the extension module _quotegate.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyObject* CVeloZephXMdApi_GetApiVersion(PyObject*, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":CVeloZephXMdApi_GetApiVersion")) return nullptr;
  return PyUnicode_FromString("1.0.3_20220303.14:00:00");
}

PyMethodDef methods[] = {
    {"CVeloZephXMdApi_GetApiVersion", CVeloZephXMdApi_GetApiVersion, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_quotegate", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__quotegate() { return PyModule_Create(&module_def); }
