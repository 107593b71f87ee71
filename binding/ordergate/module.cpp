// Initialisation of the extension module _ordergate.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyObject* CVeloZephTraderApi_GetApiVersion(PyObject*, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":CVeloZephTraderApi_GetApiVersion")) return nullptr;
  return PyUnicode_FromString("4.0.3_20220222.17:32:44");
}

PyMethodDef methods[] = {
    {"CVeloZephTraderApi_GetApiVersion", CVeloZephTraderApi_GetApiVersion, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_ordergate", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__ordergate() { return PyModule_Create(&module_def); }
