#pragma once
// Member-by-member copies between level-2 records that share member names (an API structure and
// its wire field, a snapshot piece and the whole snapshot), generated from the member lists:
// `VELO_MEMBERS_<S>(S, VELO_L2_COPY, VELO_L2_COPY)` in a scope naming the target `to` and the
// source `from`. Texts are copied up to their NUL, never past their member, and always end in
// NUL; every other member is assigned.

#include <cstddef>

#include "fields/member_copy.h"

namespace VELOLEV2API {

template <class T>
inline void lev2_copy_member(T& to, const T& from) {
  to = from;
}
template <std::size_t N>
inline void lev2_copy_member(char (&to)[N], const char (&from)[N]) {
  VeloBase::copy_text(to, from);
}

}  // namespace VELOLEV2API

#define VELO_L2_COPY(S, M, ...) ::VELOLEV2API::lev2_copy_member(to.M, from.M);
