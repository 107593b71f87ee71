#pragma once
// Zeph flows: cached flows whose records are whole Zeph packages of one flow
// id, renewed by generations; the writer that builds one package at a time in
// place, and the sender that hands out package bodies in wire form.
//
// Threads: as for cached flows, one writer thread at a time (a writer's
// callers serialise) and any number of readers on other threads.

#include <cstdint>

#include "flow/cachedflow.h"
#include "zeph/zephpackage.h"

namespace VeloBase {

// Hands out the bodies of a flow's packages in wire form.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual bool seek(const int& index) = 0;
  // The next body and its wire length, or null (length unchanged) when none.
  virtual const char* next(uint16_t& length) = 0;
};

class MakeSender {
 public:
  virtual ~MakeSender() = default;
  // A new sender positioned at record `start` (the caller owns it), or null
  // when the flow has no such position.
  virtual Sender* make_sender(const int& start) = 0;
};

class ZephFlow : public MakeSender, public CachedFlow {
 public:
  ZephFlow(const uint16_t& flow_id, const FlowOptions& options);
  ~ZephFlow() override = default;

  // Chains a new, empty generation (start 0, same parameters) behind the
  // newest generation of this chain and returns it. The chain owns it.
  ZephFlow* new_generation();
  // The newest generation of the chain starting here.
  ZephFlow* newest_generation();

  // The root node of the iterator's next package (for a body stored by
  // reference, the node it refers to), or null when none is available. The
  // package stays in place in the flow.
  static ZephNode::Header* read_package(CachedFlow::Iterator& iterator);

  Sender* make_sender(const int& start) override;

  uint16_t m_flow_id;
};

// Writes one package at a time into the newest generation of a flow. Not
// locked: callers serialise the writers of one flow.
class ZephFlowWriter {
 public:
  ZephFlowWriter(ZephFlow* flow, const bool& by_reference);
  virtual ~ZephFlowWriter() = default;

  // Opens a package with message id `tag` (a reservation of 4104 bytes, 4088
  // bytes of room for fields) and returns its root. A begin before the
  // previous package's end drops the unfinished package.
  virtual ZephNode* begin(const uint16_t& tag);
  // Closes and commits the package; returns its record index.
  virtual int end();
  // Writes one whole package whose body is the tree `node`: by reference
  // when `by_reference` and the writer's flag are both set (the caller keeps
  // the tree alive and unchanged until every reader is done with it), else
  // copied in wire form. Returns the record index, or -1 for a tree whose
  // body would exceed the 4096 bytes a package may carry.
  virtual int write_tree(const ZephNode::Header* node, const bool& by_reference);
  // CachedFlow::append of `length` bytes on the writer's flow.
  virtual int commit(uint16_t length);

  ZephFlow* m_flow;
  bool m_by_reference;
  ZephPackage m_package;

 private:
  ZephPackage::Header* reserve_package(int body_length);
};

// Reads a flow without registering a consumer and hands out bodies in wire
// form, flattening trees that hold references into its own buffer.
class ZephFlowSender : public Sender {
 public:
  explicit ZephFlowSender(ZephFlow* flow);
  ~ZephFlowSender() override;
  ZephFlowSender(const ZephFlowSender&) = delete;
  ZephFlowSender& operator=(const ZephFlowSender&) = delete;

  bool seek(const int& index) override;
  const char* next(uint16_t& length) override;

  static constexpr int kBufferSize = ZephPackage::kMaxWireBody;

  CachedFlow::Iterator m_iterator;
  char* m_buffer;
};

}  // namespace VeloBase
