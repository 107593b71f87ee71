/*
 * Fills the error text table in a constructor, then shares that one instance by reference.
 */
#include "level1api/lev1_error_texts.h"

namespace VELOLEV1API {

const VeloBase::ErrorTextTable& error_text_table() {
  struct Lev1Table : VeloBase::ErrorTextTable {
    Lev1Table() { fill(kLastErrorCode); }
  };
  static const Lev1Table table;
  return table;
}

}  // namespace VELOLEV1API
