#pragma once
// The field dictionary's type table: every type name stands for one value type and one size
// in every field that uses it. Declared once, in field_types.def.

#include <cstddef>
#include <iterator>
#include <string_view>

#include "datastruct/valuetype.h"
#include "fields/field_types.def"

namespace VeloBase {

struct FieldType {
  const char* name;
  ValueType type;
  int size;
};

#define VELO_FIELD_TYPE_ROW(Name, Type, Size) FieldType{#Name, Type, Size},
inline constexpr FieldType kFieldTypes[] = {VELO_FIELD_TYPES(VELO_FIELD_TYPE_ROW)};
#undef VELO_FIELD_TYPE_ROW
// The order-entry dictionary's 204 names and the level-1 ZephHWLevelType.
static_assert(std::size(kFieldTypes) == 205, "the dictionary's type names");

// The index of a type name in the table, or -1.
constexpr int field_type_index(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kFieldTypes); ++i)
    if (name == kFieldTypes[i].name) return static_cast<int>(i);
  return -1;
}

}  // namespace VeloBase
