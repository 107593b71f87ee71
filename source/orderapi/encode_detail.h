#pragma once
// Pieces shared by the request encoders: bounded text copies, the member-by-member copy
// from an API structure to a wire field (generated from the structure's member list), and
// the writing of a finished field as one package.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/assertion.h"
#include "zeph/zephflow.h"

namespace ZIVOZUVUVERU::encode::detail {

// Copies at most min(DN, SN) - 1 bytes of src, stopping at its NUL, into the zeroed dst:
// dst always ends in NUL and src is never read past its member.
template <std::size_t DN, std::size_t SN>
inline void copy_text(char (&dst)[DN], const char (&src)[SN]) {
  constexpr std::size_t limit = std::min(DN, SN) - 1;
  std::size_t n = 0;
  while (n < limit && src[n] != '\0') ++n;
  std::memcpy(dst, src, n);
}

// The same for a caller's C text of unknown width (null counts as empty).
template <std::size_t DN>
inline void copy_cstr(char (&dst)[DN], const char* src) {
  if (src == nullptr) return;
  std::size_t n = 0;
  while (n < DN - 1 && src[n] != '\0') ++n;
  std::memcpy(dst, src, n);
}

// A text member of the wire field: BusinessUnitID carries the caller's InvestorID; every
// other text its own member.
template <std::size_t DN, std::size_t SN, class Api>
inline void copy_text_member(char (&dst)[DN], const char (&src)[SN], const Api& api, std::string_view name) {
  if constexpr (requires { api.InvestorID; }) {
    if (name == "BusinessUnitID") {
      copy_text(dst, api.InvestorID);
      return;
    }
  }
  copy_text(dst, src);
}

// Writes `field` as the one leaf of a package with message id `message`.
template <class Wire>
inline int write_package(VeloBase::ZephFlowWriter& writer, std::uint16_t message, std::uint16_t field_id,
                         const Wire& field) {
  static_assert(sizeof(Wire) + 8 <= 4088, "a request field fits one package");
  VeloBase::ZephNode* root = writer.begin(message);
  char* data = root->add_field(field_id, static_cast<std::uint16_t>(sizeof(Wire)));
  VELO_ASSERT(data != nullptr);
  std::memcpy(data, &field, sizeof(Wire));
  writer.end();
  return 0;
}

template <class Wire>
inline void zero(Wire& field) {
  std::memset(static_cast<void*>(&field), 0, sizeof(Wire));
}

}  // namespace ZIVOZUVUVERU::encode::detail

// Member-by-member copy for one (wire field, API structure) pair: `w` the wire field,
// `a` the API structure; generated from the API structure's member list.
#define VELO_ENCODE_COPY_SCALAR(S, M, Type, ...) w.M = a.M;
#define VELO_ENCODE_COPY_TEXT(S, M, N, ...) ::ZIVOZUVUVERU::encode::detail::copy_text_member(w.M, a.M, a, #M);
#define VELO_ENCODE_COPY_MEMBERS(Api) VELO_MEMBERS_##Api(Api, VELO_ENCODE_COPY_SCALAR, VELO_ENCODE_COPY_TEXT)
