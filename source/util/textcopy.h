#pragma once
// The bounded copy of texts into and out of fixed-size members. Every decoder,
// encoder and field description copies a text member through these; none
// copies one by itself. The Zeph codec adds the copy of a node's text on top
// (zeph/zephcodec.h).
//
// Threads: pure functions; no state is shared.

#include <cstddef>

namespace VeloBase {

// Bounded text copy into a fixed member of `dst_size` bytes from a text of at
// most `src_size` bytes (it may end earlier at a NUL; null counts as empty):
// copies what fits before the last byte, never reads src past src_size, and
// fills the rest of dst with NULs, so dst always ends in NUL. Returns the
// characters copied. dst_size 0 writes nothing.
std::size_t zeph_copy_text(char* dst, std::size_t dst_size, const char* src, std::size_t src_size);

// The same between fixed members, and from a caller's C text of unknown width.
template <std::size_t DN, std::size_t SN>
inline std::size_t zeph_copy_text(char (&dst)[DN], const char (&src)[SN]) {
  return zeph_copy_text(dst, DN, src, SN);
}
template <std::size_t DN>
inline std::size_t zeph_copy_cstr(char (&dst)[DN], const char* src) {
  return zeph_copy_text(dst, DN, src, DN);
}

}  // namespace VeloBase
