/*
 * Builds, walks, flattens and scrambles package bodies inside the caller's buffers. Opening a
 * package lays an empty root over the room that body_length states; fields and references are then
 * appended at the root's mem_length. Two sizes run side by side: mem_length drives placement and
 * walking, while length counts what the wire form needs, so the two part as soon as a node with
 * data is referenced. Flattening uses that difference to choose between one copy and a recursive
 * walk. Scrambling reads body_length and sequence_no for its key, so it comes after the package is
 * closed.
 */
#include "zeph/zephpackage.h"

#include <cstring>

namespace VeloBase {

namespace {

constexpr int kMaxLength = 0xFFFF;

// Copied through memcpy because a node may start at an unaligned address.
uint64_t read_big_endian(const void* bytes) {
  uint64_t value;
  std::memcpy(&value, bytes, sizeof(value));
  return __builtin_bswap64(value);
}

char* body_of(ZephPackage::Header* package) {
  return reinterpret_cast<char*>(package) + sizeof(ZephPackage::Header);
}

// Body length 8 with sequence number 1 gives 9 & ~1 = 8, so the key is 0xFFFFFFF7. flow_id takes
// no part, so its scrambled bit may change without changing the key.
uint32_t initial_key(const ZephPackage::Header* package) {
  const uint32_t body_length = package->body_length;
  return ~((body_length + 1u) & ~package->sequence_no);
}

// Shared by both directions: `scrambling` decides whether the key chains
// through the word written (scrambling) or the word read (descrambling).
void transform_body(const char* in, char* out, uint32_t length, uint32_t key, bool scrambling) {
  const uint32_t words = length / 4;
  for (uint32_t i = 0; i < words; ++i) {
    // The word is copied out before anything is written, which lets `in` and `out` be the same
    // buffer.
    uint32_t word;
    std::memcpy(&word, in + 4 * i, 4);
    const uint32_t result = word ^ key;
    std::memcpy(out + 4 * i, &result, 4);
    // In both directions the next key is the scrambled word, so descrambling meets the same chain
    // of keys.
    key = scrambling ? result : word;
  }
  // The key no longer changes here: with length 10, bytes 8 and 9 both use the low byte left by
  // the second word.
  for (uint32_t j = words * 4; j < length; ++j) {
    out[j] = static_cast<char>(in[j] ^ static_cast<char>(key & 0xFF));
  }
}

}  // namespace

// Follows one reference only and does not look at the target's own `pointer`; add_reference
// therefore resolves before it stores.
ZephNode::Header* ZephNode::resolve(Header* node) {
  if (node->pointer == 0) return node;
  return reinterpret_cast<Header*>(static_cast<uintptr_t>(read_big_endian(node) & ~kReferenceBit));
}

const ZephNode::Header* ZephNode::resolve(const Header* node) {
  return resolve(const_cast<Header*>(node));
}

// The address must have bit 63 clear, since resolve masks that bit away.
void ZephNode::store_reference(void* dest, const Header* target) {
  const uint64_t value = __builtin_bswap64(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(target)) | kReferenceBit);
  std::memcpy(dest, &value, sizeof(value));
}

char* ZephNode::add_field(const uint16_t& field_id, const uint16_t& length) {
  VELO_ASSERT(m_header != NULL);
  // Both sums are made in int, so they can pass 65535 and still be compared. A 5-byte field in an
  // empty node needs 13 bytes.
  const int needed = int{length} + ZephNode::kHeaderSize + m_header->mem_length;
  if (needed > m_mem_length) return nullptr;
  // A node holding references counts their wire size in `length`, which
  // could pass 16 bits before the room runs out.
  const int wire_length = int{length} + ZephNode::kHeaderSize + m_header->length;
  if (wire_length > kMaxLength) return nullptr;

  Header* leaf = reinterpret_cast<Header*>(m_data + m_header->mem_length);
  leaf->pointer = 0;
  leaf->leaf = 1;
  leaf->tag = field_id;
  leaf->length = length;
  leaf->mem_length = length;
  m_header->length = static_cast<uint16_t>(wire_length);
  m_header->mem_length = static_cast<uint16_t>(needed);
  return reinterpret_cast<char*>(leaf) + ZephNode::kHeaderSize;
}

bool ZephNode::add_reference(const Header* node) {
  VELO_ASSERT(m_header != NULL);
  // Resolved first, so that the length read below is the real node's and not part of an address.
  node = resolve(node);
  const int needed = ZephNode::kHeaderSize + m_header->mem_length;
  // A target with 100 bytes of data adds 108 to length but 8 to mem_length.
  const int wire_length = ZephNode::kHeaderSize + int{node->length} + m_header->length;
  if (needed > m_mem_length || wire_length > kMaxLength) return false;

  char* place = m_data + m_header->mem_length;
  if (node->length == 0) {
    std::memcpy(place, node, ZephNode::kHeaderSize);
    reinterpret_cast<Header*>(place)->mem_length = 0;
  } else {
    store_reference(place, node);
  }
  m_header->length = static_cast<uint16_t>(wire_length);
  m_header->mem_length = static_cast<uint16_t>(needed);
  return true;
}

// `node` must already be resolved. Equal sizes mean that no node with data is referenced below it,
// so its memory layout is the wire form.
int ZephNode::flatten(Header* dest, const Header* node) {
  VELO_ASSERT((node->pointer == 0) && (node->leaf == 0 || node->leaf == 1));
  std::memcpy(dest, node, ZephNode::kHeaderSize);
  const int total = ZephNode::kHeaderSize + node->length;
  if (node->length == node->mem_length) {
    std::memcpy(reinterpret_cast<char*>(dest) + ZephNode::kHeaderSize,
                reinterpret_cast<const char*>(node) + ZephNode::kHeaderSize, node->length);
    return total;
  }

  // In wire form nothing is referenced, so both sizes agree and the result can itself be walked or
  // copied whole.
  dest->mem_length = dest->length;
  dest->pointer = 0;
  int written = ZephNode::kHeaderSize;
  Iterator children(const_cast<Header*>(node));
  while (Header* child_node = children.next()) {
    VELO_ASSERT((child_node->pointer == 0) && (child_node->leaf == 0 || child_node->leaf == 1));
    // The children must fit the wire length the parent announced, or the
    // destination (sized from that length) would overflow.
    VELO_ASSERT(written + ZephNode::kHeaderSize + child_node->length <= total);
    Header* place = reinterpret_cast<Header*>(reinterpret_cast<char*>(dest) + written);
    if (child_node->leaf == 1) {
      std::memcpy(place, child_node, ZephNode::kHeaderSize + child_node->length);
      written += ZephNode::kHeaderSize + child_node->length;
    } else {
      written += flatten(place, child_node);
    }
  }
  return written;
}

// m_node is declared before m_data, so it is already resolved when m_data is derived from it.
ZephNode::Iterator::Iterator(Header* node)
    : m_node(resolve(node)), m_data(reinterpret_cast<char*>(m_node) + ZephNode::kHeaderSize), m_mem_length(0) {}

ZephNode::Header* ZephNode::Iterator::next() {
  if (m_mem_length >= m_node->mem_length) return nullptr;
  VELO_ASSERT(m_node->mem_length >= m_mem_length + sizeof(ZephNode::Header));
  Header* child = reinterpret_cast<Header*>(m_data + m_mem_length);
  Header* result;
  int offset;  // computed wide: a corrupt child length must not wrap past the check
  // A reference takes 8 bytes in the container however large its target is; an in-place leaf of 5
  // bytes moves the offset by 13.
  if (child->pointer != 0) {
    offset = m_mem_length + ZephNode::kHeaderSize;
    result = resolve(child);
  } else {
    offset = m_mem_length + ZephNode::kHeaderSize + child->mem_length;
    result = child;
  }
  VELO_ASSERT(m_node->mem_length >= offset);
  m_mem_length = static_cast<uint16_t>(offset);
  return result;
}

// Needs attach and a body_length holding the room. end() replaces body_length with the size used,
// so it must be set again before the buffer is reused.
ZephNode* ZephPackage::begin(const uint16_t& tag) {
  VELO_ASSERT(m_header != NULL);
  VELO_ASSERT(m_header->body_length >= sizeof(ZephNode::Header));
  ZephNode::Header* root = m_root_header;
  root->pointer = 0;
  root->leaf = 0;
  root->tag = tag;
  root->length = 0;
  root->mem_length = 0;
  m_root.m_header = root;
  m_root.m_mem_length = static_cast<uint16_t>(m_header->body_length - ZephNode::kHeaderSize);
  m_root.m_data = reinterpret_cast<char*>(root) + ZephNode::kHeaderSize;
  return &m_root;
}

void scramble_package(ZephPackage::Header* package, ZephPackage::Header* out) {
  // Taken before any write, because `out` may become the package itself.
  const uint32_t key = initial_key(package);
  const uint16_t length = package->body_length;
  if (out == nullptr) {
    out = package;
  } else {
    // body_length and sequence_no must travel with the body, or unscramble_package would derive
    // another key.
    out->body_length = package->body_length;
    out->sequence_no = package->sequence_no;
    out->flow_id = package->flow_id;
  }
  out->flow_id = static_cast<uint16_t>(out->flow_id | ZephPackage::kScrambledBit);
  transform_body(body_of(package), body_of(out), length, key, true);
}

bool unscramble_package(ZephPackage::Header* package) {
  // The bit guards against a second pass, which would garble a plain body.
  if ((package->flow_id & ZephPackage::kScrambledBit) == 0) return false;
  package->flow_id = static_cast<uint16_t>(package->flow_id & ~ZephPackage::kScrambledBit);
  transform_body(body_of(package), body_of(package), package->body_length, initial_key(package), false);
  return true;
}

}  // namespace VeloBase
