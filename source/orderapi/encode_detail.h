#pragma once
// Pieces shared by the request encoders: the member-by-member copy
// from an API structure to a wire field (generated from the structure's member list), and
// the writing of a finished field as one package.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/assertion.h"
#include "zeph/zephcodec.h"
#include "zeph/zephflow.h"

namespace ZIVOZUVUVERU::encode::detail {

// Text members go through the package codec's bounded copy: dst always ends in NUL and src is
// never read past its member (a caller's C text of unknown width: past dst's width).
using VeloBase::zeph_copy_cstr;
using VeloBase::zeph_copy_text;

// A text member of the wire field: BusinessUnitID carries the caller's InvestorID; every
// other text its own member.
template <std::size_t DN, std::size_t SN, class Api>
inline void copy_text_member(char (&dst)[DN], const char (&src)[SN], const Api& api, std::string_view name) {
  if constexpr (requires { api.InvestorID; }) {
    if (name == "BusinessUnitID") {
      zeph_copy_text(dst, api.InvestorID);
      return;
    }
  }
  zeph_copy_text(dst, src);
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
