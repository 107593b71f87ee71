#pragma once
// The one codec for what crosses the wire in Zeph packages: the checks of
// received nodes and leaves, the bounded walk over a container's children, and
// the copy of a node's text into a fixed-size member (over the bounded text
// copy of util/textcopy.h). Every decoder and encoder goes through these; none
// reads a node header or copies a text member by itself.
//
// Nothing here trusts a received length: every walk is bounded by the bytes
// that arrived, and all sums are computed in 32 bits, so a 16-bit length near
// its maximum cannot wrap a check.
//
// Threads: pure functions and stack objects; no state is shared.

#include <cstddef>
#include <cstdint>

#include "util/textcopy.h"
#include "zeph/zephpackage.h"

namespace VeloBase {

// What is wrong with received nodes.
enum class ZephFault : std::uint8_t {
  None = 0,
  BadLength,  // a node's data does not fit where it stands, or its lengths disagree
  Pointer,    // a node given by reference: nothing received may hold one
};

// One child handed out by the walk: a copy of its header and its data.
struct ZephChild {
  ZephNode::Header header;
  const char* data;
};

// The children of a container node in place, in order, each checked before it
// is handed out: its 8-byte header and its data lie inside the container's
// data, it is in place (pointer byte 0) and in wire form (length ==
// mem_length). At the first child that is not, the walk ends and fault() tells
// why.
class ZephChildWalker {
 public:
  explicit ZephChildWalker(const ZephNode::Header* container);
  // Over the `length` bytes of a container's data at `data`.
  ZephChildWalker(const char* data, std::uint32_t length) : m_data(data), m_end(length) {}

  bool next(ZephChild& child);
  ZephFault fault() const { return m_fault; }
  // True once the walk has handed out every child without a fault.
  bool complete() const { return m_fault == ZephFault::None && m_offset >= m_end; }

 private:
  bool stop(ZephFault fault) {
    m_fault = fault;
    m_offset = m_end;
    return false;
  }

  const char* m_data;
  std::uint32_t m_end;
  std::uint32_t m_offset = 0;
  ZephFault m_fault = ZephFault::None;
};

// One leaf handed out by the leaf walk.
struct ZephLeaf {
  std::uint16_t tag = 0;
  std::uint16_t length = 0;
  const char* data = nullptr;
};

// The leaves of a root container: the child walk, ending at the first child
// that is not a leaf. References are never followed.
class ZephLeafWalker {
 public:
  explicit ZephLeafWalker(const ZephNode::Header* root) : m_children(root) {}
  bool next(ZephLeaf& leaf);

 private:
  ZephChildWalker m_children;
};

// The first node of a body of `body_length` bytes: in place and with its data
// inside the body. Null (and the fault) otherwise.
const ZephNode::Header* zeph_first_node(const char* body, std::size_t body_length, ZephFault& fault);

// A received data package's body: one root container in place and in wire
// form that fills the body exactly, and every child of it checked as the walk
// checks them.
ZephFault zeph_check_body(const char* body, std::size_t body_length);

// The root container of a whole package of `size` bytes taken from a flow
// (header included), or null when the package is scrambled, its body does not
// fit `size`, or the root is not a container in place whose data lies inside
// the body.
const ZephNode::Header* zeph_package_root(const void* package, std::size_t size);

// The length of the text at the start of a node's data when a NUL ends it
// inside the node's length; -1 otherwise. The node's data must lie in memory
// (zeph_first_node checks that).
int zeph_node_text_length(const ZephNode::Header* node);

// The data of a node in place (right behind its header).
inline const char* zeph_node_data(const ZephNode::Header* node) {
  return reinterpret_cast<const char*>(node) + sizeof(ZephNode::Header);
}

// The text a node carries, bounded by the node's length, into a fixed member.
inline std::size_t zeph_copy_node_text(char* dst, std::size_t dst_size, const ZephNode::Header* node) {
  return zeph_copy_text(dst, dst_size, zeph_node_data(node), node->length);
}

}  // namespace VeloBase
