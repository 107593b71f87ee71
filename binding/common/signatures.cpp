#include "binding/common/signatures.h"

namespace velobind {

std::vector<std::pair<const char*, Signature>>& signature_rows() {
  static std::vector<std::pair<const char*, Signature>> rows;
  return rows;
}

SignatureRow::SignatureRow(const char* function, Signature signature) {
  signature_rows().emplace_back(function, std::move(signature));
}

}  // namespace velobind
