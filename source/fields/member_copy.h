#pragma once
// Member-by-member copies between records that share member names (an API structure and its
// wire field, a part of a record and the whole record), generated from a member list with the
// expanders below. Texts are copied with a bound and always end in NUL.

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace VeloBase {

// Copies src up to its NUL, at most min(DN, SN) - 1 bytes, into dst and zero-fills the rest of
// dst: dst always ends in NUL, and src is never read past its member even when it holds no NUL.
template <std::size_t DN, std::size_t SN>
inline void copy_text(char (&dst)[DN], const char (&src)[SN]) {
  constexpr std::size_t limit = (DN < SN ? DN : SN) - 1;
  std::size_t n = 0;
  while (n < limit && src[n] != '\0') ++n;
  std::memmove(dst, src, n);
  std::memset(dst + n, 0, DN - n);
}

// Every byte of a plain record set to zero.
template <class T>
inline void zero_record(T& record) {
  static_assert(std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T>, "a plain record");
  std::memset(static_cast<void*>(&record), 0, sizeof(T));
}

}  // namespace VeloBase

// Expanders for a copy written as `VELO_MEMBERS_<S>(S, VELO_COPY_SCALAR, VELO_COPY_TEXT)` in a
// scope that names the target `to` and the source `from`.
#define VELO_COPY_SCALAR(S, M, ...) to.M = from.M;
#define VELO_COPY_TEXT(S, M, N, ...) ::VeloBase::copy_text(to.M, from.M);
