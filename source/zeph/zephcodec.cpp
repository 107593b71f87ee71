/*
 * Checks nodes in received bytes before their data is used. ZephChildWalker does the stepping from
 * child to child, and both the leaf walk and zeph_check_body are built on it. zeph_check_body is
 * the strict test of a whole body, whereas zeph_first_node only makes sure that the first node
 * lies inside it, and zeph_package_root adds the package header's checks to that. Results point
 * into the caller's bytes, which must outlive them.
 */
#include "zeph/zephcodec.h"

#include <cstring>

namespace VeloBase {

namespace {
constexpr std::uint32_t kNodeHeaderBytes = ZephNode::kHeaderSize;  // for unsigned offsets
constexpr std::size_t kPackageHeader = sizeof(ZephPackage::Header);
}  // namespace

// Takes the container's mem_length as the bound, so the container itself must have been checked
// already, for example by zeph_first_node.
ZephChildWalker::ZephChildWalker(const ZephNode::Header* container)
    : m_data(reinterpret_cast<const char*>(container) + kNodeHeaderBytes), m_end(container->mem_length) {}

// In 20 bytes of data, a first child with 4 data bytes moves the offset to 12, and an empty second
// child ends at 20. With 18 bytes the second header would not fit: BadLength. `child` is
// meaningful only after true.
bool ZephChildWalker::next(ZephChild& child) {
  if (m_offset >= m_end) return false;
  if (m_offset + kNodeHeaderBytes > m_end) return stop(ZephFault::BadLength);  // no room for a header
  // Copied because child lengths need not be multiples of the header's alignment.
  std::memcpy(&child.header, m_data + m_offset, kNodeHeaderBytes);
  if (child.header.pointer != 0) return stop(ZephFault::Pointer);
  const std::uint32_t after = m_offset + kNodeHeaderBytes + child.header.mem_length;
  if (after > m_end) return stop(ZephFault::BadLength);
  if (child.header.length != child.header.mem_length) return stop(ZephFault::BadLength);
  child.data = m_data + m_offset + kNodeHeaderBytes;
  m_offset = after;
  return true;
}

// False covers the end, a fault and a child that is no leaf; `leaf` then keeps its former values.
bool ZephLeafWalker::next(ZephLeaf& leaf) {
  ZephChild child;
  if (!m_children.next(child) || child.header.leaf != 1) return false;
  leaf.tag = child.header.tag;
  leaf.length = child.header.length;
  leaf.data = child.data;
  return true;
}

const ZephNode::Header* zeph_first_node(const char* body, std::size_t body_length, ZephFault& fault) {
  fault = ZephFault::BadLength;
  if (body == nullptr || body_length < kNodeHeaderBytes) return nullptr;
  const auto* node = reinterpret_cast<const ZephNode::Header*>(body);
  if (node->pointer != 0) {
    fault = ZephFault::Pointer;
    return nullptr;
  }
  // Both lengths are bounded since readers use either: the text functions go by length, the child
  // walk by mem_length. In a body of 28 bytes, 20 passes and 21 does not.
  if (kNodeHeaderBytes + std::size_t{node->length} > body_length ||
      kNodeHeaderBytes + std::size_t{node->mem_length} > body_length)
    return nullptr;
  fault = ZephFault::None;
  return node;
}

ZephFault zeph_check_body(const char* body, std::size_t body_length) {
  if (body == nullptr || body_length < kNodeHeaderBytes) return ZephFault::BadLength;
  ZephNode::Header root;
  std::memcpy(&root, body, kNodeHeaderBytes);
  if (kNodeHeaderBytes + std::size_t{root.mem_length} != body_length || root.length != root.mem_length)
    return ZephFault::BadLength;
  if (root.pointer != 0) return ZephFault::Pointer;
  ZephChildWalker walk(body + kNodeHeaderBytes, root.mem_length);
  ZephChild child;
  // The walk itself does the checking. Only direct children are visited, and an empty root passes.
  while (walk.next(child)) {
  }
  return walk.fault();
}

const ZephNode::Header* zeph_package_root(const void* package, std::size_t size) {
  if (package == nullptr || size < kPackageHeader + kNodeHeaderBytes) return nullptr;
  ZephPackage::Header header;
  std::memcpy(&header, package, kPackageHeader);
  if ((header.flow_id & ZephPackage::kScrambledBit) != 0) return nullptr;
  const std::size_t body = header.body_length;
  if (kPackageHeader + body > size) return nullptr;
  ZephFault fault;
  const ZephNode::Header* root = zeph_first_node(static_cast<const char*>(package) + kPackageHeader, body, fault);
  if (root == nullptr || root->leaf != 0) return nullptr;
  return root;
}

// The four bytes "ab", NUL, "x" give 2; four bytes without a NUL, or an empty node, give -1.
int zeph_node_text_length(const ZephNode::Header* node) {
  const char* text = zeph_node_data(node);
  const void* nul = std::memchr(text, '\0', node->length);
  return nul == nullptr ? -1 : static_cast<int>(static_cast<const char*>(nul) - text);
}

}  // namespace VeloBase
