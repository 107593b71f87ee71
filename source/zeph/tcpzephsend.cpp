// The sending side of a Zeph channel: the published flows round robin,
// scrambled once scrambling is on.

#include <cstring>

#include "zeph/tcpzephchannel.h"
#include "zeph/zephcodec.h"

namespace VeloBase {

// A published flow has no reader until on_flow_request creates one, so a flow that was never asked
// for does not count as pending here.
bool TcpZephClientChannel::any_pending_output() {
  for (ItemNode* node = m_published.head(); node != nullptr; node = node->next) {
    auto* item = static_cast<PublishedItem*>(node->item);
    if (item->reader != nullptr && item->reader->has_pending_output()) return true;
  }
  return false;
}

// The socket may take fewer bytes than `length`; `sent` then tells the caller where to go on. It
// is negative when the socket would block, so it may be added to a position only after SEND_DONE.
TcpZephClientChannel::SendResult TcpZephClientChannel::send_bytes(const char* data, uint16_t length, int& sent) {
  sent = m_socket.send(data, length);
  if (sent < 0) {
    if (BaseSocket::is_would_block(BaseSocket::last_error())) return SEND_WOULD_BLOCK;
    disconnect(DISCONNECT_SEND_FAILED);
    return SEND_DISCONNECTED;
  }
  if (sent == 0) {
    disconnect(DISCONNECT_SEND_RETURNED_ZERO);
    return SEND_DISCONNECTED;
  }
  return SEND_DONE;
}

// Both sides use the same offset, so `out` mirrors the chunk. With packages of 100 and 200 bytes
// and 50 bytes of a third in a chunk of 350, the result is 300 and the caller hands 50 back to the
// reader.
uint16_t TcpZephClientChannel::scramble_packages(const char* chunk, uint16_t length, char* out) {
  uint16_t copied = 0;
  while (length - copied >= ZephPackage::kHeaderSize) {
    ZephPackage::Header header;
    std::memcpy(&header, chunk + copied, sizeof header);
    const int size = header.body_length + ZephPackage::kHeaderSize;
    if (size > length - copied) break;  // a trailing incomplete package is handed back
    scramble_package(ZephPackage::header_at(const_cast<char*>(chunk) + copied), ZephPackage::header_at(out + copied));
    copied = static_cast<uint16_t>(copied + size);
  }
  return copied;
}

TcpZephClientChannel::SendResult TcpZephClientChannel::send_from_reader(FlowReader* reader) {
  VELO_ASSERT(reader != NULL);
  for (int k = 0; k < kChunksPerReader; ++k) {
    int sent = 0;
    if (scrambling() && !reader->m_plain_rest) {
      // Scrambled copies of whole packages go out from the send buffer; the
      // flow's own copy stays plain.
      if (reader->m_send_position >= reader->m_send_length) {
        // Refilled only once the last scrambled bytes are out: an earlier refill would overwrite
        // the rest of a package the peer has partly received.
        uint16_t length = 0;
        const char* chunk = reader->next_chunk(kMaxPackage, length);
        if (chunk == nullptr) break;
        const uint16_t copied = scramble_packages(chunk, length, reader->m_send_buffer);
        if (copied < length) reader->hand_back(static_cast<uint16_t>(length - copied));
        // The chunk held no whole package. It has been handed back entire, and the send buffer
        // still counts as empty because its position and length are unchanged.
        if (copied == 0) break;
        reader->m_send_length = copied;
        reader->m_send_position = 0;
      }
      const SendResult result = send_bytes(reader->m_send_buffer + reader->m_send_position,
                                           static_cast<uint16_t>(reader->m_send_length - reader->m_send_position),
                                           sent);
      // A blocked send leaves the position alone, so the next call repeats from the same scrambled
      // byte.
      if (result != SEND_DONE) return result;
      reader->m_send_position = static_cast<uint16_t>(reader->m_send_position + sent);
      continue;
    }
    // Plain; also the rest of a chunk whose first bytes went out plain before
    // scrambling was switched on (scrambling it would break the package).
    uint16_t length = 0;
    const char* chunk = reader->next_chunk(kMaxPackage, length);
    if (chunk == nullptr) break;
    const SendResult result = send_bytes(chunk, length, sent);
    if (result == SEND_WOULD_BLOCK) reader->hand_back(length);
    if (result != SEND_DONE) return result;
    // With 400 of 1000 bytes sent, 600 go back to the reader and the flag keeps them on the plain
    // path even if scrambling is switched on before the next call.
    reader->m_plain_rest = sent < length;
    if (sent < length) reader->hand_back(static_cast<uint16_t>(length - sent));
  }
  m_last_send.store(current_micros(), std::memory_order_relaxed);
  return SEND_DONE;
}

// Makes at most one turn over the published flows, starting at the cursor the last call left; -2
// means there was nothing to send.
int TcpZephClientChannel::handle_write() {
  if (!any_pending_output()) return -2;
  const int steps = m_published.count();
  ItemNode* node = m_write_cursor != nullptr ? m_write_cursor : m_published.head();
  for (int step = 0; step < steps && node != nullptr; ++step) {
    m_write_cursor = node;
    auto* item = static_cast<PublishedItem*>(node->item);
    if (FlowReader* reader = item->reader.get()) {
      if (send_from_reader(reader) != SEND_DONE) break;
      // Leaving before the cursor advances lets the next call resume with this flow. The stream is
      // framed by body lengths alone, so another flow's bytes must not land inside a package that
      // is partly sent.
      if (reader->holds_data()) break;
    }
    node = node->next != nullptr ? node->next : m_published.head();
    m_write_cursor = node;
  }
  return 0;
}

}  // namespace VeloBase
