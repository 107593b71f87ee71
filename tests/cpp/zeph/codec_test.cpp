/*
 * Checks the decoding of packages and node trees held in raw bytes, and the bounded copying of
 * text members. Small builders assemble nodes, each an 8-byte header followed by its data, and can
 * give them lengths that do not match. The body check and the leaf walk are run over the same
 * bodies to show that they stop at the same defects, and the package check then adds its own
 * header in front. The walk takes only a root pointer and no size, so a root must have passed the
 * check before it is walked.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zeph/zephcodec.h"

using VeloBase::ZephFault;
using VeloBase::ZephLeaf;
using VeloBase::ZephLeafWalker;
using VeloBase::ZephNode;

namespace {

using Bytes = std::vector<char>;

// The lengths are written as given and not compared with the data, which is what lets the cases
// below build nodes that lie about their size.
void put_node(Bytes& out, uint8_t pointer, uint8_t leaf, uint16_t tag, uint16_t length, uint16_t mem_length,
              const std::string& data) {
  ZephNode::Header h{pointer, leaf, tag, length, mem_length};
  // The header is copied as it lies in memory: 1 + 1 + 2 + 2 + 2 = 8 bytes, in the order of the
  // initialiser above.
  const char* p = reinterpret_cast<const char*>(&h);
  out.insert(out.end(), p, p + sizeof h);
  out.insert(out.end(), data.begin(), data.end());
}

// A root container over the given children, its lengths taken from them.
Bytes root_over(const Bytes& children) {
  Bytes body;
  const auto n = static_cast<uint16_t>(children.size());
  put_node(body, 0, 0, 0x10, n, n, std::string(children.begin(), children.end()));
  return body;
}

// By default this builds a well-formed leaf. A pointer value marks it as held by reference, and
// mem_delta moves mem_length away from length.
Bytes leaf(uint16_t tag, const std::string& data, uint8_t pointer = 0, int mem_delta = 0) {
  Bytes out;
  const auto n = static_cast<uint16_t>(data.size());
  put_node(out, pointer, 1, tag, n, static_cast<uint16_t>(n + mem_delta), data);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(ZephCodec, BodyCheckAndLeafWalkAgree) {
  struct Case {
    const char* name;
    Bytes body;
    ZephFault fault;
    int leaves;  // handed out by the leaf walk of a checked root; -1: root refused, not walked
  };
  // A root whose mem_length wraps to the body in 16 bits: 0xFFFF + 8.
  Bytes wrap16;
  // In 16 bits 0xFFFF + 8 is 7, which would seem to fit the 8-byte body; only a wider sum, 65543,
  // shows that it does not.
  put_node(wrap16, 0, 0, 0x10, 0xFFFF, 0xFFFF, "");
  // Five bytes cannot hold the 8-byte header of a child.
  Bytes truncated_child = root_over(Bytes(5, '\0'));
  // The leaf claims 4 + 4 = 8 bytes of data, so with its header it needs 16, but the root holds
  // only 12.
  Bytes overrun = root_over(leaf(1, "abcd", 0, 4));
  const std::vector<Case> cases = {
      {"two leaves", root_over(cat({leaf(1, "abcd"), leaf(2, "")})), ZephFault::None, 2},
      {"empty root", root_over({}), ZephFault::None, 0},
      {"child by reference", root_over(cat({leaf(1, "ab"), leaf(2, "abcdefgh", 0x80)})), ZephFault::Pointer, 1},
      {"child past the root", overrun, ZephFault::BadLength, 0},
      {"child header cut", truncated_child, ZephFault::BadLength, 0},
      {"child lengths disagree", root_over(leaf(1, "abcdefgh", 0, -4)), ZephFault::BadLength, 0},
      {"root wraps 16 bits", wrap16, ZephFault::BadLength, -1},
      {"short body", Bytes(7, '\0'), ZephFault::BadLength, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VeloBase::zeph_check_body(c.body.data(), c.body.size()), c.fault);
    // A refused root has lengths that cannot be relied on, and the walk would follow them out of
    // the buffer.
    if (c.leaves < 0) continue;
    // The walk reads a copy that ends where the body ends: past it is unmapped
    // for the address sanitizer.
    std::vector<char> exact(c.body.begin(), c.body.end());
    ZephLeafWalker walk(reinterpret_cast<const ZephNode::Header*>(exact.data()));
    int count = 0;
    // The limit of 8, above the leaf count of each case, ends the loop even if a faulty walk never
    // returned false.
    for (ZephLeaf l; count < 8 && walk.next(l); ++count) {
      EXPECT_GE(l.data, exact.data() + 8);
      EXPECT_LE(l.data + l.length, exact.data() + exact.size());
    }
    // Leaves before a defect are still handed out: the reference case yields its first leaf and
    // then stops.
    EXPECT_EQ(count, c.leaves);
  }
  // A container among the leaves ends the leaf walk there.
  Bytes inner;
  // A leaf flag of 0 makes this node a container, though it has no children.
  put_node(inner, 0, 0, 7, 0, 0, "");
  Bytes body = root_over(cat({leaf(1, "x"), inner, leaf(2, "y")}));
  ZephLeafWalker walk(reinterpret_cast<const ZephNode::Header*>(body.data()));
  ZephLeaf l;
  EXPECT_TRUE(walk.next(l));
  EXPECT_FALSE(walk.next(l));
}

TEST(ZephCodec, PackageRootRefusesWhatDoesNotFit) {
  Bytes body = root_over(leaf(1, "abcd"));
  auto package = [&](uint16_t body_length, uint16_t flow_id) {
    Bytes p(8);
    // Only the body length at offset 0 and the flow id at offset 2 are set; the other four header
    // bytes stay zero.
    std::memcpy(p.data(), &body_length, 2);
    std::memcpy(p.data() + 2, &flow_id, 2);
    p.insert(p.end(), body.begin(), body.end());
    return p;
  };
  Bytes good = package(static_cast<uint16_t>(body.size()), 2);
  EXPECT_NE(VeloBase::zeph_package_root(good.data(), good.size()), nullptr);
  // Identical to the good package except for the top bit of flow_id, which alone causes the
  // refusal.
  Bytes scrambled = package(static_cast<uint16_t>(body.size()), 0x8002);
  EXPECT_EQ(VeloBase::zeph_package_root(scrambled.data(), scrambled.size()), nullptr);
  // The header announces 21 bytes of body, but only 20 follow it.
  Bytes longer = package(static_cast<uint16_t>(body.size() + 1), 2);
  EXPECT_EQ(VeloBase::zeph_package_root(longer.data(), longer.size()), nullptr);
  EXPECT_EQ(VeloBase::zeph_package_root(good.data(), good.size() - 1), nullptr);
  // The bytes are all present, but the root needs 8 + 12 = 20 of them and the announced body has
  // 12.
  Bytes root_past_body = package(12, 2);  // the root announces 12 bytes of data
  EXPECT_EQ(VeloBase::zeph_package_root(root_past_body.data(), root_past_body.size()), nullptr);
}

TEST(ZephCodec, TextCopyIsBoundedBothWaysAndAlwaysTerminated) {
  struct Case {
    const char* src;
    std::size_t src_size;
    std::size_t dst_size;
    const char* expected;
  };
  const char unterminated[4] = {'a', 'b', 'c', 'd'};
  const std::vector<Case> cases = {
      {"abc", 4, 8, "abc"},         {"abcdefghij", 11, 5, "abcd"},  // cut to the member, NUL last
      {unterminated, 4, 8, "abcd"},                                 // never read past the source member
      {unterminated, 2, 8, "ab"},   {nullptr, 8, 4, ""},           {"", 1, 1, ""},
  };
  for (const Case& c : cases) {
    char dst[16];
    // The fill makes a byte the copy left alone differ from one it cleared.
    std::memset(dst, 'Z', sizeof dst);
    const std::size_t n = VeloBase::zeph_copy_text(dst, c.dst_size, c.src, c.src_size);
    EXPECT_STREQ(dst, c.expected);
    // The returned length leaves out the terminating NUL, and is 0 for a null source.
    EXPECT_EQ(n, std::strlen(c.expected));
    for (std::size_t i = n; i < c.dst_size; ++i) EXPECT_EQ(dst[i], '\0') << "the rest of the member is cleared";
    if (c.dst_size < sizeof dst) {
      EXPECT_EQ(dst[c.dst_size], 'Z') << "nothing past the member";
    }
  }
  char member[6];
  const char wide[3] = {'x', 'y', 'z'};
  // This form takes both sizes from the array types, so the three characters need no NUL of their
  // own.
  VeloBase::zeph_copy_text(member, wide);
  EXPECT_STREQ(member, "xyz");
  VeloBase::zeph_copy_cstr(member, "a longer text");
  // Five characters and the NUL fill the six bytes of the member.
  EXPECT_STREQ(member, "a lon");
}
