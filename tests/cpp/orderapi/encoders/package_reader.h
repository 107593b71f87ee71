#pragma once
// A request flow for encoder tests and a reader that hands back each package as its bytes
// and its leaves.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/oe_golden.h"
#include "zeph/zephflow.h"

namespace oetest {

struct Leaf {
  std::uint16_t tag = 0;
  std::string data;  // the leaf's data, `length` bytes
  std::size_t offset = 0;  // of the data within the package
};

struct Package {
  std::string bytes;  // header and body as stored
  std::uint16_t flow_id = 0;
  std::uint32_t sequence_no = 0;
  std::uint16_t message = 0;
  std::uint16_t root_length = 0;
  std::vector<Leaf> leaves;
};

class RequestFlow {
 public:
  RequestFlow()
      : m_flow(1, {.first_segment_size = 64 * 1024, .later_segment_size = 64 * 1024, .name = "requests"}),
        m_writer(&m_flow, false),
        m_reader(&m_flow, nullptr, nullptr) {}

  VeloBase::ZephFlowWriter& writer() { return m_writer; }
  int count() const { return m_flow.count(); }

  // The next package, or false when the flow holds no more.
  bool next(Package& out) {
    VeloBase::ZephNode::Header* root = VeloBase::ZephFlow::read_package(m_reader);
    if (root == nullptr) return false;
    const auto* header = reinterpret_cast<const VeloBase::ZephPackage::Header*>(root) - 1;
    out = Package{};
    out.bytes.assign(reinterpret_cast<const char*>(header), 8 + header->body_length);
    out.flow_id = header->flow_id;
    out.sequence_no = header->sequence_no;
    out.message = root->tag;
    out.root_length = root->length;
    VeloBase::ZephNode::Iterator children(root);
    while (VeloBase::ZephNode::Header* leaf = children.next()) {
      Leaf l;
      l.tag = leaf->tag;
      l.data.assign(reinterpret_cast<const char*>(leaf + 1), leaf->length);
      l.offset = static_cast<std::size_t>(reinterpret_cast<const char*>(leaf + 1) -
                                          reinterpret_cast<const char*>(header));
      EXPECT_EQ(leaf->leaf, 1);
      EXPECT_EQ(leaf->length, leaf->mem_length);
      out.leaves.push_back(l);
    }
    return true;
  }

  // Exactly one package more: it.
  Package only() {
    Package p;
    EXPECT_TRUE(next(p));
    Package extra;
    EXPECT_FALSE(next(extra)) << "more than one package";
    return p;
  }

 private:
  VeloBase::ZephFlow m_flow;
  VeloBase::ZephFlowWriter m_writer;
  VeloBase::CachedFlow::Iterator m_reader;
};

inline std::int32_t int_at(const std::string& s, std::size_t at) {
  std::int32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}
inline std::uint16_t u16_at(const std::string& s, std::size_t at) {
  std::uint16_t v;
  std::memcpy(&v, s.data() + at, 2);
  return v;
}

}  // namespace oetest
