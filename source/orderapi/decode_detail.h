#pragma once
// Pieces shared by the answer decoders: a walk over a package's leaves that never reads
// outside the package, the check of one leaf against the wire field a decoder expects, and
// the member-by-member fill of an API structure from a wire field (generated from the
// structure's member list).

#include <cstdint>
#include <cstring>
#include <string_view>

#include "orderapi/wire/order_wire_meta.h"
#include "orderapi/VeloZephTraderApiStruct.h"
#include "orderapi/encode_detail.h"
#include "zeph/zephpackage.h"

namespace ZIVOZUVUVERU::decode::detail {

struct Leaf {
  std::uint16_t tag = 0;
  std::uint16_t length = 0;
  const char* data = nullptr;
};

// The children of a root node, in order. A child is handed out only when its 8-byte header
// and its data lie inside the root's data and it is an in-place leaf (wire form: length ==
// mem_length); at the first child that is not, the walk ends. References are never followed:
// nothing received holds one.
class LeafWalker {
 public:
  explicit LeafWalker(const VeloBase::ZephNode::Header* root)
      : m_data(reinterpret_cast<const char*>(root) + sizeof(VeloBase::ZephNode::Header)),
        m_end(root->mem_length) {}

  bool next(Leaf& leaf) {
    constexpr std::uint32_t kHeader = sizeof(VeloBase::ZephNode::Header);
    if (m_offset + kHeader > m_end) return false;
    VeloBase::ZephNode::Header child;
    std::memcpy(&child, m_data + m_offset, kHeader);
    if (child.pointer != 0 || child.leaf != 1 || child.length != child.mem_length) return stop();
    if (m_offset + kHeader + child.length > m_end) return stop();
    leaf.tag = child.tag;
    leaf.length = child.length;
    leaf.data = m_data + m_offset + kHeader;
    m_offset += kHeader + child.length;
    return true;
  }

 private:
  bool stop() {
    m_offset = m_end;
    return false;
  }

  const char* m_data;
  std::uint32_t m_end;
  std::uint32_t m_offset = 0;
};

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
  if constexpr (!::ZIVOZUVUVERU::decode::detail::never_filled(#M)) ::ZIVOZUVUVERU::encode::detail::copy_text(a.M, w.M);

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
