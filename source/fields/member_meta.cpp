/*
 * Gives each member kind a short text; a value outside the enumeration passes the switch and
 * yields "?".
 */
#include "fields/member_meta.h"

namespace VeloBase::meta {

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Text: return "text";
    case Kind::Char: return "char";
    case Kind::Short: return "short";
    case Kind::Int: return "int";
    case Kind::Int64: return "int64";
    case Kind::Double: return "double";
    case Kind::UInt16: return "uint16";
  }
  return "?";
}

}  // namespace VeloBase::meta
