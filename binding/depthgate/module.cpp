// Initialisation of the extension module _depthgate. Its constants are plain
// module attributes (there is no cvar): CHAR_NULL_VAL, the int 0, and the code
// characters of the level-2 API as one-character str.
#include "binding/common/classtable.h"
#include "binding/common/moduleinit.h"
#include "binding/depthgate/parts.h"
#include "level2api/VeloZephLev2MdApiStructMeta.h"

namespace depthgate {
namespace {

struct CharConstant {
  const char* name;
  char value;
};

// VELO_ZEPH_<prefix>_<name>, in the order of registration.
constexpr CharConstant kCharConstants[] = {
#define VELO_CHAR(prefix, name, character) {"VELO_ZEPH_" #prefix "_" #name, character},
#include "binding/depthgate/charconstants.inc"
#undef VELO_CHAR
};

// Every constant, for the companion module to re-export.
constexpr const char* kConstantNames[] = {
    "CHAR_NULL_VAL",
#define VELO_CHAR(prefix, name, character) "VELO_ZEPH_" #prefix "_" #name,
#include "binding/depthgate/charconstants.inc"
#undef VELO_CHAR
};

PyObject* initialise() {
  static std::vector<PyMethodDef> methods = velobind::join_methods(
      {&runtime_rows_part(), &null_marker_part(), &structures_part(), &callback_class_part(),
       &api_class_part()});
  static std::vector<velobind::TypeSlot*> types = velobind::join_types(
      {&structures_part(), &api_class_part(), &callback_class_part(), &velobind::runtime_part()});
  static PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_depthgate", nullptr, -1,
                                   methods.data(),        nullptr,      nullptr, nullptr,
                                   nullptr};
  static velobind::TypeTable table{};

#if PY_VERSION_HEX < 0x03090000
  PyEval_InitThreads();
#endif
  PyObject* module = velobind::create_module(definition, table, types, nullptr);
  if (!module) return nullptr;
  bool ok = velobind::add_int_constant(module, "CHAR_NULL_VAL", 0);
  for (const CharConstant& constant : kCharConstants)
    ok = ok && velobind::add_char_constant_attribute(module, constant.name, constant.value);
  ok = ok && velobind::add_class_table(module, {"CVeloZephLev2MdApi",
                                                {"CreateZephLev2MdApi", "GetApiVersion"},
                                                "CVeloZephLev2MdSpi",
                                                VELOLEV2API::meta::all_structs(),
                                                kConstantNames,
                                                kInstanceMethodName});
  if (!ok) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

}  // namespace
}  // namespace depthgate

PyMODINIT_FUNC PyInit__depthgate() { return depthgate::initialise(); }
