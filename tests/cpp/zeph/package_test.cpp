/*
 * Checks the package code byte by byte: the scrambling of a body, the writer that lays nodes into
 * a buffer, the iterator that walks them, and nodes held by reference. The tests keep packages in
 * byte vectors and view them through the header types, so lengths and contents can be compared
 * directly. A writer test follows a fixed order: attach a buffer whose body_length holds the room,
 * begin() the root, add fields or references, then end(), which replaces the room with the size
 * used. The reference tests compare such a tree with the same message written in place.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zeph/zephpackage.h"

using VeloBase::ZephNode;
using VeloBase::ZephPackage;
using VeloBase::scramble_package;
using VeloBase::unscramble_package;
using Octets = std::vector<uint8_t>;

namespace {

// The result points into the vector's storage, so it is taken anew for each use: a resize or an
// assignment may move the bytes. The vector must hold at least the 8 header bytes.
ZephPackage::Header* as_package(Octets& bytes) { return reinterpret_cast<ZephPackage::Header*>(bytes.data()); }

// Puts the 8-byte header {body length, flow, sequence number} in front of the body. On a
// little-endian machine the case five_bytes starts 05 00 01 00 01 00 00 00, then 61 62 63 64 65.
// The length is cut to 16 bits, so a body may have at most 65535 bytes.
Octets package_bytes(uint16_t flow_id, uint32_t sequence_no, const Octets& body) {
  Octets bytes(8 + body.size());
  ZephPackage::Header header{static_cast<uint16_t>(body.size()), flow_id, sequence_no};
  std::memcpy(bytes.data(), &header, 8);
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes.
  if (!body.empty()) std::memcpy(bytes.data() + 8, body.data(), body.size());
  return bytes;
}

Octets body_of(const Octets& package) { return Octets(package.begin() + 8, package.end()); }

// flow_id is given without bit 15, which the test adds itself. The vectors show the chaining: in
// two_words_chain the second word is XORed with the scrambled first one, 0x61 ^ 0x97 = 0xF6. Tail
// bytes use the first byte of the scrambled word before them: in five_bytes 0x65 ^ 0x98 = 0xFD.
struct ScrambleCase {
  const char* name;
  uint16_t flow_id;
  uint32_t sequence_no;
  Octets plain;
  Octets scrambled;
};

// Bodies only; the first three are the reference examples, the last two are
// whole request packages (a logout-style request and an odd-length field).
const std::vector<ScrambleCase> kScrambleCases = {
    {"five_bytes", 1, 1, {0x61, 0x62, 0x63, 0x64, 0x65}, {0x98, 0x9D, 0x9C, 0x9B, 0xFD}},
    {"two_words_chain", 1, 2,
     {0x61, 0x62, 0x63, 0x64, 0x61, 0x62, 0x63, 0x64},
     {0x97, 0x9D, 0x9C, 0x9B, 0xF6, 0xFF, 0xFF, 0xFF}},
    {"tail_only", 1, 7, {0x61, 0x62, 0x63}, {0x9E, 0x9D, 0x9C}},
    {"logout_request", 1, 3,
     {0x00, 0x00, 0x04, 0x10, 0x1C, 0x00, 0x1C, 0x00, 0x00, 0x01, 0x09, 0x01, 0x14, 0x00, 0x14, 0x00,
      0x07, 0x00, 0x00, 0x00, 0x74, 0x72, 0x61, 0x64, 0x65, 0x72, 0x30, 0x31, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00},
     {0xDB, 0xFF, 0xFB, 0xEF, 0xC7, 0xFF, 0xE7, 0xEF, 0xC7, 0xFE, 0xEE, 0xEE, 0xD3, 0xFE, 0xFA, 0xEE,
      0xD4, 0xFE, 0xFA, 0xEE, 0xA0, 0x8C, 0x9B, 0x8A, 0xC5, 0xFE, 0xAB, 0xBB, 0xC5, 0xFE, 0xAB, 0xBB,
      0xC5, 0xFE, 0xAB, 0xBB}},
    {"odd_length_field", 2, 10,
     {0x00, 0x00, 0x07, 0x40, 0x0A, 0x00, 0x0A, 0x00, 0x00, 0x01, 0x1A, 0x80, 0x02, 0x00, 0x02, 0x00, 0x31, 0x32},
     {0xEE, 0xFF, 0xF8, 0xBF, 0xE4, 0xFF, 0xF2, 0xBF, 0xE4, 0xFE, 0xE8, 0x3F, 0xE6, 0xFE, 0xEA, 0x3F, 0xD7, 0xD4}},
};

}  // namespace

TEST(Scramble, KnownVectorsInPlaceIntoOutAndBack) {
  for (const ScrambleCase& c : kScrambleCases) {
    SCOPED_TRACE(c.name);
    const Octets original = package_bytes(c.flow_id, c.sequence_no, c.plain);

    // Scrambling in place changes the body and bit 15 of the flow, for example 1 to 0x8001; length
    // and sequence number must stay as they were.
    Octets in_place = original;
    scramble_package(as_package(in_place));
    EXPECT_EQ(body_of(in_place), c.scrambled);
    EXPECT_EQ(as_package(in_place)->flow_id, c.flow_id | 0x8000);
    EXPECT_EQ(as_package(in_place)->body_length, c.plain.size());
    EXPECT_EQ(as_package(in_place)->sequence_no, c.sequence_no);

    Octets input = original;
    // The 0xAA fill makes any byte the two-argument form fails to write show up in the comparison,
    // header included. The input must come through unchanged.
    Octets out(original.size(), 0xAA);
    scramble_package(as_package(input), as_package(out));
    EXPECT_EQ(input, original);
    EXPECT_EQ(out, in_place);

    EXPECT_TRUE(unscramble_package(as_package(in_place)));
    EXPECT_EQ(in_place, original);
  }
}

// Lengths 0 to 64 cover zero to sixteen whole words with each possible tail of 0 to 3 bytes. The
// fixed seed gives the same data on each run, so a failure can be repeated.
TEST(Scramble, RoundTripEveryLengthUpTo64) {
  std::mt19937 random(12345);
  for (int length = 0; length <= 64; ++length) {
    for (int round = 0; round < 20; ++round) {
      Octets body(length);
      for (uint8_t& b : body) b = static_cast<uint8_t>(random());
      // Bit 15 marks a scrambled package and is cleared by descrambling. An original that already
      // had it set would not compare equal after the round trip.
      const uint16_t flow_id = static_cast<uint16_t>(random() & 0x7FFF);
      const Octets original = package_bytes(flow_id, static_cast<uint32_t>(random()), body);
      Octets package = original;
      scramble_package(as_package(package));
      ASSERT_EQ(as_package(package)->flow_id, flow_id | 0x8000);
      ASSERT_TRUE(unscramble_package(as_package(package)));
      ASSERT_EQ(package, original) << "length " << length;
      // A second descrambling finds bit 15 clear and changes nothing.
      ASSERT_FALSE(unscramble_package(as_package(package)));
      ASSERT_EQ(package, original);
    }
  }
}

TEST(Scramble, EmptyBodyOnlySetsBit15AndTouchesNothingAfterTheHeader) {
  Octets buffer = package_bytes(3, 9, {});
  buffer.resize(16, 0x5A);  // bytes past the package must stay as they are
  // The header pointer is taken only after the resize, which may have moved the bytes.
  scramble_package(as_package(buffer));
  EXPECT_EQ(as_package(buffer)->flow_id, 0x8003);
  EXPECT_EQ(Octets(buffer.begin() + 8, buffer.end()), Octets(8, 0x5A));
  EXPECT_TRUE(unscramble_package(as_package(buffer)));
  EXPECT_EQ(as_package(buffer)->flow_id, 3);
  EXPECT_EQ(Octets(buffer.begin() + 8, buffer.end()), Octets(8, 0x5A));
}

TEST(Scramble, PlainPackageIsNotDescrambled) {
  // Flow 0x7FFF has all bits set except bit 15, so that bit alone decides whether a package counts
  // as scrambled.
  const Octets original = package_bytes(0x7FFF, 1, {1, 2, 3, 4, 5, 6});
  Octets package = original;
  EXPECT_FALSE(unscramble_package(as_package(package)));
  EXPECT_EQ(package, original);
}

// ---------------------------------------------------------------------------
// Writer

namespace {

// A package buffer with the header filled for `room` body bytes.
struct PackageBuffer {
  // The 16 bytes of 0xEE behind the room belong to no package; tests that compare the whole vector
  // would notice a write into them. body_length carries the room until end() overwrites it, so it
  // must be set before begin().
  explicit PackageBuffer(uint16_t body_room, bool by_reference = false)
      : bytes(8 + body_room + 16, 0xEE), package(by_reference) {
    package.attach(bytes.data());
    package.m_header->body_length = body_room;
    package.m_header->flow_id = 1;
    package.m_header->sequence_no = 1;
  }
  ZephNode::Header* root() { return package.m_root_header; }
  // The package holds pointers into this vector. It must not be resized while in use, and a copy
  // of the whole struct would still point at the original's bytes.
  Octets bytes;
  ZephPackage package;
};

}  // namespace

// Traces one field through the sizes. The root header takes 8 of the 4096 body bytes, leaving
// 4088. A 200-byte field costs 208 with its own header, so the body is 8 + 208 = 216 and the
// package 8 + 216 = 224.
TEST(ZephPackageWriter, BeginAddEndSizes) {
  PackageBuffer buffer(4096);
  ZephNode* root = buffer.package.begin(0x2000);
  EXPECT_EQ(root, &buffer.package.m_root);
  EXPECT_EQ(root->m_mem_length, 4088);
  EXPECT_EQ(root->m_data, reinterpret_cast<char*>(buffer.root()) + 8);

  char* field = root->add_field(0x0101, 200);
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field, reinterpret_cast<char*>(buffer.root()) + 16);
  EXPECT_EQ(buffer.root()->length, 208);
  EXPECT_EQ(buffer.root()->mem_length, 208);
  EXPECT_EQ(buffer.root()->tag, 0x2000);
  EXPECT_EQ(buffer.root()->leaf, 0);

  const ZephNode::Header* leaf = reinterpret_cast<ZephNode::Header*>(field - 8);
  EXPECT_EQ(leaf->pointer, 0);
  EXPECT_EQ(leaf->leaf, 1);
  EXPECT_EQ(leaf->tag, 0x0101);
  EXPECT_EQ(leaf->length, 200);
  EXPECT_EQ(leaf->mem_length, 200);

  EXPECT_EQ(buffer.package.end(), 224);
  EXPECT_EQ(buffer.package.m_header->body_length, 216);
  // A finished package has no room left.
  EXPECT_EQ(root->add_field(0x0102, 0), nullptr);
}

TEST(ZephPackageWriter, EmptyRootAndEmptyLeaf) {
  PackageBuffer empty(64);
  empty.package.begin(0x1004);
  EXPECT_EQ(empty.package.end(), 16);
  EXPECT_EQ(empty.package.m_header->body_length, 8);

  PackageBuffer with_leaf(64);
  ZephNode* root = with_leaf.package.begin(0x1004);
  // A field of no bytes still returns a pointer, because null means that there was no room. It
  // costs its 8-byte header: 16 + 8 = 24.
  char* data = root->add_field(0x0109, 0);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(with_leaf.root()->mem_length, 8);
  EXPECT_EQ(with_leaf.package.end(), 24);
}

// The first field takes 8 + 20 = 28 bytes and the second needs 8 + 30 = 38. With no shortfall the
// remaining room is exactly 38 and the field fits; with 37 it is refused.
TEST(ZephPackageWriter, RoomToTheByte) {
  for (int shortfall : {0, 1}) {
    SCOPED_TRACE(shortfall);
    // Room for the root header, a 20-byte field, and a 30-byte field less
    // `shortfall` bytes.
    PackageBuffer buffer(static_cast<uint16_t>(8 + 28 + 38 - shortfall));
    ZephNode* root = buffer.package.begin(7);
    ASSERT_NE(root->add_field(1, 20), nullptr);
    // Copies the whole buffer, so a refused field is shown to leave no trace, neither a
    // half-written header nor a changed root length.
    const Octets before = buffer.bytes;
    char* second = root->add_field(2, 30);
    if (shortfall == 0) {
      ASSERT_NE(second, nullptr);
      EXPECT_EQ(buffer.root()->mem_length, 66);
      EXPECT_EQ(buffer.package.end(), 8 + 8 + 66);
    } else {
      EXPECT_EQ(second, nullptr);
      EXPECT_EQ(buffer.bytes, before);
      // m_mem_length is the total room behind the root header, 65 here, and does not shrink as
      // fields are added; the header's mem_length counts what is used.
      EXPECT_EQ(root->m_mem_length, 28 + 38 - 1);
      EXPECT_EQ(buffer.root()->length, 28);
    }
  }
}

// EXPECT_DEATH runs each statement in a child process and matches its error output, so the test
// itself goes on. The patterns quote the assertion text: rewording an assertion in the package
// code means changing them here too.
TEST(ZephPackageWriter, MisuseStopsTheProcess) {
  ZephPackage unattached;
  EXPECT_DEATH(unattached.begin(1), "m_header != NULL");
  EXPECT_DEATH(unattached.end(), "m_header != NULL.*zephpackage.h");
  ZephNode unstarted;
  EXPECT_DEATH(unstarted.add_field(1, 4), "m_header != NULL");
  // One byte less than the 8 that the root header needs.
  PackageBuffer tiny(7);
  EXPECT_DEATH(tiny.package.begin(1), "body_length >= sizeof");
}

// ---------------------------------------------------------------------------
// Reader, references, flattening

TEST(ZephNodeIterator, EmptyContainerAndTwoLeaves) {
  // With mem_length 0, next() must return null before it looks at a child, since no node data
  // follows this header.
  ZephNode::Header empty{0, 0, 5, 0, 0};
  ZephNode::Iterator none(&empty);
  EXPECT_EQ(none.next(), nullptr);

  PackageBuffer buffer(128);
  ZephNode* root = buffer.package.begin(0x3000);
  char* first = root->add_field(0x11, 20);
  char* second = root->add_field(0x22, 4);
  buffer.package.end();

  ZephNode::Iterator it(buffer.root());
  // m_data stays at the first child while the iterator advances, so it serves as the base for both
  // offsets: 0, then 8 + 20 = 28.
  EXPECT_EQ(it.m_data, reinterpret_cast<char*>(buffer.root()) + 8);
  ZephNode::Header* a = it.next();
  EXPECT_EQ(reinterpret_cast<char*>(a), it.m_data + 0);
  EXPECT_EQ(reinterpret_cast<char*>(a) + 8, first);
  EXPECT_EQ(a->tag, 0x11);
  ZephNode::Header* b = it.next();
  EXPECT_EQ(reinterpret_cast<char*>(b), it.m_data + 28);
  EXPECT_EQ(reinterpret_cast<char*>(b) + 8, second);
  EXPECT_EQ(b->tag, 0x22);
  EXPECT_EQ(it.next(), nullptr);
  // Asking again after the end must give null again.
  EXPECT_EQ(it.next(), nullptr);
}

TEST(ZephNodeIterator, CorruptChildLengthStopsTheProcess) {
  // A child that claims more bytes than its container holds (the receiving
  // side rejects such packages before anything iterates them).
  alignas(8) uint8_t bytes[24] = {};
  auto* container = reinterpret_cast<ZephNode::Header*>(bytes);
  *container = {0, 0, 1, 16, 16};
  *reinterpret_cast<ZephNode::Header*>(bytes + 8) = {0, 1, 2, 0xFFF8, 0xFFF8};
  // The child claims 8 + 0xFFF8 = 65536 bytes, which would wrap to 0 in a 16-bit sum and pass for
  // a fitting length. Creating the iterator is harmless; next() has to stop.
  ZephNode::Iterator it(container);
  EXPECT_DEATH(it.next(), "Assertion failed: m_node->mem_length >= ");
}

TEST(ZephReference, EncodingAndResolve) {
  uint8_t stored[8];
  // A made-up address that is only encoded and compared, never read through. It is stored high
  // byte first with the top bit set, so the first byte, which is the pointer field of a node in
  // place, is not zero.
  const auto* target = reinterpret_cast<const ZephNode::Header*>(uintptr_t{0x0000123456789ABC});
  ZephNode::store_reference(stored, target);
  const uint8_t expected[8] = {0x80, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
  EXPECT_EQ(std::memcmp(stored, expected, 8), 0);
  EXPECT_EQ(ZephNode::resolve(reinterpret_cast<const ZephNode::Header*>(stored)), target);

  ZephNode::Header in_place{0, 1, 9, 0, 0};
  EXPECT_EQ(ZephNode::resolve(&in_place), &in_place);
}

namespace {

// Builds the same message twice: once with every field in place, once with
// the second field and a nested container held by reference.
struct ReferenceTree {
  // The trees hold addresses of leaf_bytes and of the inner buffer, both inside this object, so it
  // must not be copied or moved. The inner container is finished before the outer one refers to
  // it, because add_reference counts the target's length at that moment.
  ReferenceTree() {
    // A separate leaf: a 6-byte field.
    std::memset(leaf_bytes, 0, sizeof(leaf_bytes));
    leaf = reinterpret_cast<ZephNode::Header*>(leaf_bytes);
    *leaf = {0, 1, 0x22, 6, 6};
    std::memcpy(leaf_bytes + 8, "abcdef", 6);

    // A separate container holding one field in place and a reference to
    // the leaf above.
    ZephNode* inner_root = inner.package.begin(0x33);
    std::memcpy(inner_root->add_field(0x44, 3), "xyz", 3);
    EXPECT_TRUE(inner_root->add_reference(leaf));
    inner.package.end();

    ZephNode* root = outer.package.begin(0x1000);
    std::memcpy(root->add_field(0x11, 4), "\x01\x02\x03\x04", 4);
    EXPECT_TRUE(root->add_reference(leaf));
    EXPECT_TRUE(root->add_reference(inner.root()));
    outer.package.end();

    // The expected wire form, written in place.
    ZephNode* f = flat.package.begin(0x1000);
    std::memcpy(f->add_field(0x11, 4), "\x01\x02\x03\x04", 4);
    std::memcpy(f->add_field(0x22, 6), "abcdef", 6);
    // The nested container, built in place inside the root's data.
    char* nested = f->add_field(0x33, 8 + 3 + 8 + 6);
    ZephNode::Header* nested_header = reinterpret_cast<ZephNode::Header*>(nested - 8);
    // add_field marks its node as a leaf; clearing the mark turns it into a container whose data
    // can be walked as children.
    nested_header->leaf = 0;
    // A writer set up by hand over the 25 reserved bytes, as begin() does this only for a root.
    ZephNode n;
    n.m_header = nested_header;
    n.m_data = nested;
    n.m_mem_length = 25;
    // Adding a field appends at the current length, so the count must start from 0. The two fields
    // take 11 + 14 bytes and bring it back to the 25 that the root has already counted.
    nested_header->length = nested_header->mem_length = 0;
    std::memcpy(n.add_field(0x44, 3), "xyz", 3);
    std::memcpy(n.add_field(0x22, 6), "abcdef", 6);
    flat.package.end();
  }
  uint8_t leaf_bytes[14];
  ZephNode::Header* leaf;
  PackageBuffer inner{64, true};
  PackageBuffer outer{128, true};
  PackageBuffer flat{128};
};

}  // namespace

// In a header, length is the size in wire form and mem_length the size as stored, where a
// reference takes 8 bytes whatever it points to. The inner container thus has 11 + 14 = 25 against
// 11 + 8 = 19.
TEST(ZephReference, LengthsCountTheReferencedWireSize) {
  ReferenceTree tree;
  // 12 (field) + 8 (reference to the leaf) + 8 (reference to the container).
  EXPECT_EQ(tree.outer.root()->mem_length, 28);
  // 12 + 14 + (8 + 11 + 14): the inner container's own length is 25.
  EXPECT_EQ(tree.inner.root()->length, 25);
  EXPECT_EQ(tree.inner.root()->mem_length, 19);
  EXPECT_EQ(tree.outer.root()->length, 12 + 14 + 33);
  EXPECT_EQ(tree.outer.root()->length, tree.flat.root()->length);

  ZephNode::Iterator it(tree.outer.root());
  it.next();
  // The iterator follows a reference and returns the target itself, yet moves on by only the 8
  // bytes stored.
  EXPECT_EQ(it.next(), tree.leaf);
  EXPECT_EQ(it.next(), tree.inner.root());
  EXPECT_EQ(it.next(), nullptr);
}

TEST(ZephReference, FlattenWritesWireForm) {
  ReferenceTree tree;
  // The root header and 59 bytes of data, 67 in all. The byte comparison covers the headers as
  // well, so flattening must also raise mem_length to the wire size, from 28 to 59 in the root.
  const int size = 8 + tree.flat.root()->length;
  Octets dest(size + 8, 0xCC);
  EXPECT_EQ(ZephNode::flatten(reinterpret_cast<ZephNode::Header*>(dest.data()), tree.outer.root()), size);
  const uint8_t* expected = reinterpret_cast<const uint8_t*>(tree.flat.root());
  EXPECT_EQ(Octets(dest.begin(), dest.begin() + size), Octets(expected, expected + size));
  EXPECT_EQ(Octets(dest.begin() + size, dest.end()), Octets(8, 0xCC));  // nothing past it

  // A tree without references is copied as it is.
  Octets copy(size);
  EXPECT_EQ(ZephNode::flatten(reinterpret_cast<ZephNode::Header*>(copy.data()), tree.flat.root()), size);
  EXPECT_EQ(copy, Octets(expected, expected + size));
}

// A header alone is as large as a reference, so the node is copied and the child can be read
// without following an address.
TEST(ZephReference, ReferenceToANodeWithoutDataIsStoredInPlace) {
  ZephNode::Header empty_leaf{0, 1, 0x55, 0, 0};
  PackageBuffer buffer(64, true);
  ZephNode* root = buffer.package.begin(1);
  ASSERT_TRUE(root->add_reference(&empty_leaf));
  buffer.package.end();
  const ZephNode::Header* child = reinterpret_cast<ZephNode::Header*>(root->m_data);
  EXPECT_EQ(child->pointer, 0);
  EXPECT_EQ(child->tag, 0x55);
  EXPECT_EQ(buffer.root()->length, 8);
  EXPECT_EQ(buffer.root()->mem_length, 8);
}

TEST(ZephReference, WireLengthNeverWraps) {
  // Each reference to a 4096-byte node costs 8 bytes of room but 4096 of wire
  // length: the wire length reaches 16 bits long before the room runs out.
  Octets big(4096, 0);
  auto* big_node = reinterpret_cast<ZephNode::Header*>(big.data());
  *big_node = {0, 1, 0x77, 4088, 4088};
  PackageBuffer buffer(8000, true);
  ZephNode* root = buffer.package.begin(1);
  // The 15 references use only 120 of the 7992 bytes of room but bring the wire length to 61440.
  // One more would make 65536, so it is the 16-bit limit that refuses it.
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(root->add_reference(big_node)) << i;
  EXPECT_EQ(buffer.root()->length, 15 * 4096);
  const Octets before = buffer.bytes;
  EXPECT_FALSE(root->add_reference(big_node));
  // There is still room for 8 + 4088 bytes in the buffer; only the wire length is one too large.
  // Both refusals must leave the buffer as it was.
  EXPECT_EQ(root->add_field(2, 4088), nullptr);  // 65536 in wire form
  EXPECT_EQ(buffer.bytes, before);
  EXPECT_NE(root->add_field(2, 4087), nullptr);  // exactly 65535
  EXPECT_EQ(buffer.root()->length, 65535);
}
