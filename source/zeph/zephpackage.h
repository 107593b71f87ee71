#pragma once
// Zeph packages: an 8-byte package header followed by a body that is a tree of
// nodes (one root container, one leaf per wire field). Packages are written and
// read in place; every multi-byte integer is little-endian.
//
// Headers are declared packed: packages sit back to back in flow segments and
// a leaf may have an odd length, so a node header can start at any address.

#include <bit>
#include <cstddef>
#include <cstdint>

#include "platform/assertion.h"

static_assert(std::endian::native == std::endian::little,
              "the Zeph format is read and written in place as little-endian");

namespace VeloBase {

// One node of a package body, as the writer sees a container it fills.
class ZephNode {
 public:
  // 8 bytes on the wire, followed by the node's data.
  struct __attribute__((packed)) Header {
    uint8_t pointer;      // 0: in place; non-zero: these 8 bytes are a reference
    uint8_t leaf;         // 0 container, 1 leaf
    uint16_t tag;         // message id in the root, field id in a leaf
    uint16_t length;      // data size in wire form
    uint16_t mem_length;  // data size as laid out in memory
  };
  static_assert(sizeof(Header) == 8);
  static constexpr int kHeaderSize = static_cast<int>(sizeof(Header));

  // Walks the children of one container, resolving references.
  class Iterator {
   public:
    explicit Iterator(Header* node);
    virtual ~Iterator() = default;
    // The next child (a reference comes back as the node it refers to), or
    // null after the last.
    Header* next();

    Header* m_node;          // the container walked (already resolved)
    char* m_data;            // m_node + 8
    uint16_t m_mem_length;   // offset of the next child in the container's data
  };

  // Bit 63 marks the 8 bytes of a reference (stored big-endian, so the first
  // byte, the `pointer` field, is non-zero).
  static constexpr uint64_t kReferenceBit = uint64_t{1} << 63;

  // The node itself when it is in place, else the node it refers to.
  static Header* resolve(Header* node);
  static const Header* resolve(const Header* node);
  // Writes a reference to `target` into the 8 bytes at `dest`.
  static void store_reference(void* dest, const Header* target);

  // Writes `node` with all its descendants in wire form at `dest` (which must
  // have room for 8 + node->length bytes) and returns the bytes written.
  static int flatten(Header* dest, const Header* node);

  // Appends one leaf and returns its data area (`length` bytes, not cleared),
  // or null when the node has no room; on null nothing changes.
  char* add_field(const uint16_t& field_id, const uint16_t& length);
  // Appends a reference to `node` (8 bytes of room; the referenced node's
  // wire size counts in this node's length). The referenced node must outlive
  // the tree and stay unchanged. Returns false, changing nothing, when there
  // is no room. A node without data is copied in place instead: a reference
  // to it would not change this node's length against its mem_length, and
  // flatten could not tell it from a node without references.
  bool add_reference(const Header* node);

  bool m_by_reference = false;
  Header* m_header = nullptr;
  char* m_data = nullptr;
  uint16_t m_mem_length = 0;  // room while filling; final mem_length after end
};

// Package writer over a caller's buffer; owns nothing.
class ZephPackage {
 public:
  struct __attribute__((packed)) Header {
    uint16_t body_length;  // body bytes after the header
    uint16_t flow_id;      // bits 0-14 flow id; bit 15 set when scrambled
    uint32_t sequence_no;  // 1-based position in the flow
  };
  static_assert(sizeof(Header) == 8);
  static constexpr int kHeaderSize = static_cast<int>(sizeof(Header));
  // The header of a package that lies at `data`.
  static Header* header_at(char* data) { return reinterpret_cast<Header*>(data); }

  static constexpr uint16_t kScrambledBit = 0x8000;
  static constexpr uint16_t kMaxWireBody = 4096;

  explicit ZephPackage(const bool& by_reference = false) { m_root.m_by_reference = by_reference; }

  // Points the writer at a buffer: the package header at its start, the root
  // node right after it. The caller then fills the header (body_length = the
  // room for the body) and calls begin.
  void attach(void* buffer) {
    m_header = static_cast<Header*>(buffer);
    m_root_header = reinterpret_cast<ZephNode::Header*>(static_cast<char*>(buffer) + sizeof(Header));
  }

  // Starts the root container with message id `tag`; its room is
  // body_length - 8 bytes.
  ZephNode* begin(const uint16_t& tag);

  // Closes the root (no room is left), sets body_length and returns the
  // package's total size, header included.
  int end() {
    VELO_ASSERT(m_root.m_header != NULL);
    m_root.m_mem_length = m_root.m_header->mem_length;
    m_header->body_length = static_cast<uint16_t>(m_root.m_header->mem_length + sizeof(ZephNode::Header));
    return m_header->body_length + static_cast<int>(sizeof(Header));
  }

  Header* m_header = nullptr;
  ZephNode::Header* m_root_header = nullptr;
  ZephNode m_root;
};

// Body scrambling: key = ~((body_length + 1) & ~sequence_no); each 32-bit word
// is XORed with the key and the result becomes the next key; trailing bytes
// are XORed with the key's low byte. Obfuscation only: anyone can undo it.

// Scrambles the body in place when `out` is null, else into `out` (header and
// body; the input stays unchanged). Sets bit 15 of flow_id.
void scramble_package(ZephPackage::Header* package, ZephPackage::Header* out = nullptr);
// When bit 15 of flow_id is set: clears it, descrambles the body in place and
// returns true; otherwise changes nothing and returns false.
bool unscramble_package(ZephPackage::Header* package);

}  // namespace VeloBase
