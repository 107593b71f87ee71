#pragma once
// The reader of one published flow: what a Zeph channel sends from it.

#include <cstdint>

#include "reactor/inform.h"
#include "zeph/zephflow.h"

namespace VeloBase {

// Sends one published flow: reads it by record index and hands out chunks,
// runs of whole packages lying back to back in the flow's memory. Created by
// the channel, owned by the published item.
class FlowReader {
 public:
  static constexpr int kSendBufferSize = 5248;

  // Registers the iterator with `inform` as a consumer of the flow.
  FlowReader(ZephFlow* flow, Inform* inform, FlowListener* listener);
  ~FlowReader() = default;
  FlowReader(const FlowReader&) = delete;
  FlowReader& operator=(const FlowReader&) = delete;

  // The next chunk of at most `max` bytes, or null when there is none: first
  // a rest handed back, then a pending record, else a new run of records.
  char* next_chunk(const uint16_t& max, uint16_t& length);
  // Gives back the last `bytes` handed out, to be handed out first next time.
  void hand_back(const uint16_t& bytes);

  // An unsent rest in the send buffer, a rest of the chunk not handed out, or
  // a pending record.
  bool holds_data() const;
  // holds_data, or records in the flow that have not been read yet.
  bool has_pending_output();
  // Drops the chunk, the send buffer and the pending record.
  void clear();

  CachedFlow* m_flow;
  CachedFlow::Iterator m_iterator;
  char* m_chunk = nullptr;
  uint16_t m_chunk_length = 0;
  uint16_t m_handed_out = 0;
  uint16_t m_send_length = 0;
  uint16_t m_send_position = 0;
  // A rest of a chunk whose first bytes went out unscrambled: it must follow
  // unscrambled, whatever the scramble byte says by now.
  bool m_plain_rest = false;
  char* m_pending_data = nullptr;  // the record fetched last that did not join the chunk
  uint16_t m_pending_length = 0;
  char m_send_buffer[kSendBufferSize];
};

}  // namespace VeloBase
