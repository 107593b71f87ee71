#pragma once
// Pieces shared by the answer decoders: the codec's leaf walk, the check of one leaf against the wire field a decoder
// expects, and the member-by-member fill of an API structure from a wire field (generated from the structure's member
// list).

#include <cstdint>
#include <cstring>
#include <string_view>

#include "orderapi/wire/order_wire_meta.h"
#include "orderapi/VeloZephTraderApiStruct.h"
#include "orderapi/encode_detail.h"
#include "zeph/zephcodec.h"

namespace ZIVOZUVUVERU::decode::detail {

using Leaf = VeloBase::ZephLeaf;
// The codec's leaf walk: a leaf is handed out only when it lies inside the root's data, in
// place and in wire form; the walk ends at the first child that is not.
using LeafWalker = VeloBase::ZephLeafWalker;

// Copies the leaf into `out` when it carries Wire's field id and at least Wire's size
// (longer leaves are read up to Wire's size); false otherwise, `out` untouched.
template <class Wire>
bool take(const Leaf& leaf, Wire& out, std::uint16_t field_id = wire::FieldMeta<Wire>::info.id) {
  static_assert(sizeof(Wire) == wire::FieldMeta<Wire>::info.size);
  if (leaf.tag != field_id || leaf.length < sizeof(Wire)) return false;
  std::memcpy(static_cast<void*>(&out), leaf.data, sizeof(Wire));
  return true;
}

// The next leaf of the walk, taken as Wire.
template <class Wire>
bool take_next(LeafWalker& walk, Wire& out) {
  Leaf leaf;
  return walk.next(leaf) && take(leaf, out);
}

template <class T>
inline void zero(T& record) {
  std::memset(static_cast<void*>(&record), 0, sizeof(T));
}

constexpr bool never_filled(std::string_view member) { return member == "BusinessUnitID"; }

}  // namespace ZIVOZUVUVERU::decode::detail

// fill(api, wire): every member of the zeroed API structure `a` from the member of the same
// name in the wire record `w`: numbers and characters as they are, texts with at most N - 1
// characters, BusinessUnitID left empty. One overload per API structure, generated from its
// member list; the wire record may order its members differently.
#define VELO_DECODE_COPY_SCALAR(S, M, Type, ...) a.M = w.M;
#define VELO_DECODE_COPY_TEXT(S, M, N, ...) \
  if constexpr (!::ZIVOZUVUVERU::decode::detail::never_filled(#M)) ::VeloBase::zeph_copy_text(a.M, w.M);

namespace ZIVOZUVUVERU::decode::detail {

#define VELO_DEFINE_FILL(S)                                                      \
  template <class W>                                                             \
  inline void fill(S& a, const W& w) {                                           \
    VELO_MEMBERS_##S(S, VELO_DECODE_COPY_SCALAR, VELO_DECODE_COPY_TEXT)          \
  }
VELO_ORDER_STRUCTS(VELO_DEFINE_FILL)
#undef VELO_DEFINE_FILL

}  // namespace ZIVOZUVUVERU::decode::detail

#undef VELO_DECODE_COPY_SCALAR
#undef VELO_DECODE_COPY_TEXT
