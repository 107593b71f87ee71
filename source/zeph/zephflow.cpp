#include "zeph/zephflow.h"

#include <cstring>

namespace VeloBase {

namespace {

constexpr int kHeader = static_cast<int>(sizeof(ZephPackage::Header));
constexpr int kWriterBody = ZephPackage::kMaxWireBody;

}  // namespace

ZephFlow::ZephFlow(const uint16_t& flow_id, const FlowOptions& options) : CachedFlow(options), m_flow_id(flow_id) {}

ZephFlow* ZephFlow::newest_generation() {
  // Every generation of a Zeph flow's chain is a Zeph flow (new_generation).
  return static_cast<ZephFlow*>(CachedFlow::newest_generation());
}

ZephFlow* ZephFlow::new_generation() {
  ZephFlow* newest = newest_generation();
  auto* fresh = new ZephFlow(m_flow_id, options(0));
  // Published with a release store: a reader or writer on another thread that
  // finds the link sees the generation fully built.
  newest->chain_next(fresh);
  return fresh;
}

ZephNode::Header* ZephFlow::read_package(CachedFlow::Iterator& iterator) {
  // next() moves to the next generation when this one is read out, and
  // gives null when no package is available.
  CachedFlow::Iterator::Record* record = iterator.next();
  if (record == nullptr) return nullptr;
  // Every package read this way has a body: a root node or a reference to one.
  VELO_ASSERT(record->length >= kHeader + sizeof(ZephNode::Header));
  return ZephNode::resolve(reinterpret_cast<ZephNode::Header*>(record->data + kHeader));
}

Sender* ZephFlow::make_sender(const int& start) {
  auto* sender = new ZephFlowSender(this);
  if (!sender->seek(start)) {
    delete sender;
    return nullptr;
  }
  return sender;
}

ZephFlowWriter::ZephFlowWriter(ZephFlow* flow, const bool& by_reference)
    : m_flow(flow), m_by_reference(by_reference), m_package(by_reference) {}

ZephPackage::Header* ZephFlowWriter::reserve_package(int body_length) {
  m_flow = m_flow->newest_generation();
  auto* header = reinterpret_cast<ZephPackage::Header*>(
      m_flow->reserve(static_cast<uint16_t>(body_length + kHeader)));
  header->body_length = static_cast<uint16_t>(body_length);
  header->flow_id = m_flow->m_flow_id;
  header->sequence_no = static_cast<uint32_t>(m_flow->count()) + 1u;
  return header;
}

ZephNode* ZephFlowWriter::begin(const uint16_t& tag) {
  m_package.attach(reserve_package(kWriterBody));
  return m_package.begin(tag);
}

int ZephFlowWriter::end() {
  const int size = m_package.end();
  // The package is done: a second end, or a field added now, stops the
  // process instead of committing bytes nobody wrote.
  m_package.m_root.m_header = nullptr;
  m_package.m_header = nullptr;
  return commit(static_cast<uint16_t>(size));
}

int ZephFlowWriter::write_tree(const ZephNode::Header* node, const bool& by_reference) {
  node = ZephNode::resolve(node);
  const int body_length = node->length + static_cast<int>(sizeof(ZephNode::Header));
  if (body_length > ZephPackage::kMaxWireBody) return -1;
  int package_length;
  if (by_reference && m_by_reference) {
    ZephPackage::Header* header = reserve_package(sizeof(ZephNode::Header));
    ZephNode::store_reference(header + 1, node);
    package_length = kHeader + static_cast<int>(sizeof(ZephNode::Header));
  } else {
    ZephPackage::Header* header = reserve_package(body_length);
    auto* body = reinterpret_cast<ZephNode::Header*>(header + 1);
    if (node->length == node->mem_length) {
      std::memcpy(body, node, body_length);
    } else {
      ZephNode::flatten(body, node);
    }
    package_length = kHeader + body_length;
  }
  return commit(static_cast<uint16_t>(package_length));
}

int ZephFlowWriter::commit(uint16_t length) { return m_flow->append(length); }

ZephFlowSender::ZephFlowSender(ZephFlow* flow)
    : m_iterator(flow, nullptr, nullptr), m_buffer(new char[kBufferSize]) {}

ZephFlowSender::~ZephFlowSender() { delete[] m_buffer; }

bool ZephFlowSender::seek(const int& index) { return m_iterator.seek(index); }

const char* ZephFlowSender::next(uint16_t& length) {
  ZephNode::Header* root = ZephFlow::read_package(m_iterator);
  if (root == nullptr) return nullptr;
  const int wire_length = root->length + static_cast<int>(sizeof(ZephNode::Header));
  if (root->length == root->mem_length) {
    length = static_cast<uint16_t>(wire_length);
    return reinterpret_cast<const char*>(root);
  }
  VELO_ASSERT(wire_length <= kBufferSize);
  ZephNode::flatten(reinterpret_cast<ZephNode::Header*>(m_buffer), root);
  length = static_cast<uint16_t>(wire_length);
  return m_buffer;
}

}  // namespace VeloBase
