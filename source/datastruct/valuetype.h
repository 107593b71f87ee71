#pragma once
// Value type codes: they describe the members of wire fields in the field
// dictionary and select the built-in hash and compare pair of a Map.

namespace VeloBase {

enum ValueType {
  VT_UINT8 = 1,
  VT_UINT16 = 2,
  VT_UINT32 = 3,
  VT_UINT64 = 4,
  VT_INT8 = 5,
  VT_INT16 = 6,
  VT_INT32 = 7,
  VT_INT64 = 8,
  VT_FLOAT = 9,
  VT_DOUBLE = 10,
  VT_CHAR = 11,    // one character
  VT_STRING = 12,  // NUL-terminated character array
};

constexpr int kFirstValueType = VT_UINT8;
constexpr int kLastValueType = VT_STRING;

}  // namespace VeloBase
