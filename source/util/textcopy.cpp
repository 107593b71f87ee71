/*
 * Both array templates of the header end up here, so truncation and padding are decided once.
 */
#include "util/textcopy.h"

#include <cstring>

namespace VeloBase {

std::size_t zeph_copy_text(char* dst, std::size_t dst_size, const char* src, std::size_t src_size) {
  if (dst == nullptr || dst_size == 0) return 0;
  // Cannot wrap below zero, since dst_size is at least 1.
  const std::size_t limit = src_size < dst_size - 1 ? src_size : dst_size - 1;
  const std::size_t n = src == nullptr ? 0 : strnlen(src, limit);
  if (n > 0) std::memcpy(dst, src, n);
  std::memset(dst + n, 0, dst_size - n);
  return n;
}

}  // namespace VeloBase
