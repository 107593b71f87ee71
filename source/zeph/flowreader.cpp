/*
 * Cuts a flow into chunks for sending. Records come from the iterator one by one, and neighbours
 * in memory are joined into one run, so that a single pointer and length cover several packages.
 * What was fetched or handed out but not used stays in the reader and goes out before newer
 * records, which keeps the flow's order.
 */
#include "zeph/flowreader.h"

#include <cstring>

namespace VeloBase {

FlowReader::FlowReader(ZephFlow* flow, Inform* inform, FlowListener* listener)
    : m_flow(flow), m_iterator(flow, inform, listener) {}

char* FlowReader::next_chunk(const uint16_t& max, uint16_t& length) {
  if (m_handed_out < m_chunk_length) {  // a rest handed back goes first
    char* rest = m_chunk + m_handed_out;
    length = static_cast<uint16_t>(m_chunk_length - m_handed_out);
    m_handed_out = m_chunk_length;
    return rest;
  }
  // Only a fresh chunk clears the mark; a rest returned above keeps it.
  m_plain_rest = false;
  if (m_pending_data != nullptr) {
    m_chunk = m_pending_data;
    m_chunk_length = m_handed_out = m_pending_length;
    m_pending_data = nullptr;
    m_pending_length = 0;
    length = m_chunk_length;
    return m_chunk;
  }
  CachedFlow::Iterator::Record* record = m_iterator.next();
  if (record == nullptr) return nullptr;
  m_chunk = record->data;
  uint32_t chunk_length = record->length;
  while (chunk_length < max) {
    record = m_iterator.next();
    if (record == nullptr) break;
    // The iterator has already moved past this record, so it must be kept or it would be lost.
    // With max 4000, 3000 bytes gathered and an adjoining record of 1200, the sum 4200 is too long
    // and the record waits.
    if (record->data != m_chunk + chunk_length || chunk_length + record->length > max) {
      m_pending_data = record->data;
      m_pending_length = record->length;
      break;
    }
    chunk_length += record->length;
  }
  m_chunk_length = m_handed_out = static_cast<uint16_t>(chunk_length);
  length = m_chunk_length;
  return m_chunk;
}

void FlowReader::hand_back(const uint16_t& bytes) {
  VELO_ASSERT(bytes <= m_handed_out);
  // With 1000 bytes handed out, giving back 300 leaves 700, and the next call returns the 300
  // bytes from offset 700.
  m_handed_out = static_cast<uint16_t>(m_handed_out - bytes);
}

bool FlowReader::holds_data() const {
  return m_send_position < m_send_length || m_handed_out < m_chunk_length || m_pending_data != nullptr;
}

bool FlowReader::has_pending_output() { return holds_data() || !m_iterator.at_end(); }

void FlowReader::clear() {
  m_chunk = nullptr;
  m_chunk_length = m_handed_out = 0;
  m_send_length = m_send_position = 0;
  m_plain_rest = false;
  m_pending_data = nullptr;
  m_pending_length = 0;
}

}  // namespace VeloBase
