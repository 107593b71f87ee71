// Initialisation of the extension module _depthgate. Its constants are plain
// module attributes (there is no cvar): CHAR_NULL_VAL, the int 0, and the code
// characters of the level-2 API as one-character str.
#include "binding/common/moduleinit.h"
#include "binding/depthgate/parts.h"
#include "binding/depthgate/traits.h"
#include "level2api/VeloZephLev2MdApiStructMeta.h"

namespace depthgate {
namespace {

// VELO_ZEPH_<prefix>_<name>, in the order of registration, each after the heading
// of the typedef that takes it.
constexpr velobind::CodeRow kCodes[] = {
#define VELO_CHAR_TYPE VELO_CODE_TYPE_ROW
#define VELO_CHAR VELO_CODE_CHAR_ROW
#include "binding/depthgate/charconstants.inc"
#undef VELO_CHAR
#undef VELO_CHAR_TYPE
};

constexpr velobind::IntConstant kIntConstants[] = {{"CHAR_NULL_VAL", 0}};

// Every constant, for the companion module to re-export.
constexpr const char* kConstantNames[] = {
    "CHAR_NULL_VAL",
#define VELO_CHAR_TYPE(type, description)
#define VELO_CHAR(prefix, name, character) "VELO_ZEPH_" #prefix "_" #name,
#include "binding/depthgate/charconstants.inc"
#undef VELO_CHAR
#undef VELO_CHAR_TYPE
};

PyObject* initialise() {
  static std::vector<PyMethodDef> methods = velobind::join_methods(
      {&runtime_rows_part(), &null_marker_part(), &structures_part(), &callback_class_part(),
       &api_class_part()});
  static std::vector<velobind::TypeSlot*> types = velobind::join_types(
      {&structures_part(), &api_class_part(), &callback_class_part(), &velobind::runtime_part()});
  static PyModuleDef definition = velobind::module_definition("_depthgate", methods);
  static velobind::TypeTable table{};

  const velobind::ClassTable classes{"CVeloZephLev2MdApi", {"CreateZephLev2MdApi", "GetApiVersion"},
                                     "CVeloZephLev2MdSpi", VELOLEV2API::meta::all_structs(),
                                     kConstantNames, kInstanceMethodName, Traits::Structures::kRecords,
                                     Traits::Structures::kRecordChar};
  return velobind::initialise_module({definition, table, types, kIntConstants, kCodes},
                                     classes);
}

}  // namespace
}  // namespace depthgate

PyMODINIT_FUNC PyInit__depthgate() { return depthgate::initialise(); }
