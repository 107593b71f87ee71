// Initialisation of the extension module _depthgate.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyObject* CVeloZephLev2MdApi_GetApiVersion(PyObject*, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":CVeloZephLev2MdApi_GetApiVersion")) return nullptr;
  return PyUnicode_FromString("4.0.0_20210426.11:30:00");
}

PyMethodDef methods[] = {
    {"CVeloZephLev2MdApi_GetApiVersion", CVeloZephLev2MdApi_GetApiVersion, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_depthgate", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__depthgate() { return PyModule_Create(&module_def); }
