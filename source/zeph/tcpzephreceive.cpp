// The receiving side of a Zeph channel: packages cut from the socket into the
// subscribed flows, and the server's requests for published flows.

#include <cstring>

#include "zeph/tcpzephchannel.h"
#include "zeph/tcpzephsession.h"
#include "zeph/zephcodec.h"

namespace VeloBase {

int TcpZephClientChannel::check_nodes(const char* body, int body_length) {
  switch (zeph_check_body(body, static_cast<std::size_t>(body_length))) {
    case ZephFault::None:
      return 0;
    case ZephFault::Pointer:
      return DISCONNECT_NODE_POINTER;
    case ZephFault::BadLength:
    default:
      return DISCONNECT_BAD_LENGTH;
  }
}

void TcpZephClientChannel::on_flow_request(const uint16_t& flow_id, const uint32_t& count) {
  PublishedItem* item = find_published(flow_id);
  if (item == nullptr || item->flow == nullptr) return;
  if (count > static_cast<uint32_t>(item->flow->count())) return;  // more than the flow holds
  // A flow that reuses its segments may no longer hold the records after
  // `count`: seek then fails and the request is dropped; a reader that
  // existed goes on where it was.
  if (item->reader == nullptr) {
    auto reader = std::make_unique<FlowReader>(item->flow, m_informer.get(), item->listener);
    if (!reader->m_iterator.seek(static_cast<int>(count))) return;
    item->reader = std::move(reader);
  } else if (!item->reader->m_iterator.seek(static_cast<int>(count))) {
    return;
  }
  m_informer->notify(true);
}

int TcpZephClientChannel::consume_package(bool& consumed) {
  if (m_pending < ZephPackage::kHeaderSize) return 1;
  ZephPackage::Header* header = ZephPackage::header_at(m_recv_buffer);
  const int body_length = header->body_length;
  if (body_length > ZephPackage::kMaxWireBody) return disconnect(DISCONNECT_BAD_LENGTH);
  const int length = body_length + ZephPackage::kHeaderSize;
  if (m_pending < length) return 1;

  if ((header->flow_id & ZephPackage::kScrambledBit) != 0) {
    unscramble_package(header);
    set_scramble(true);  // from now on everything sent is scrambled, for good
  }
  const uint16_t flow_id = header->flow_id;
  const uint32_t sequence_no = header->sequence_no;

  if (body_length == 0) {
    if (flow_id == 0) {
      if (sequence_no != 0) return disconnect(DISCONNECT_BAD_CONTROL);
    } else {
      on_flow_request(flow_id, sequence_no);
    }
    m_pending -= ZephPackage::kHeaderSize;
    std::memmove(m_recv_buffer, m_recv_buffer + ZephPackage::kHeaderSize, static_cast<size_t>(m_pending));
    consumed = true;
    return 0;
  }

  ZephFlow* flow;
  {
    SubscribedItem* item = find_subscribed(flow_id);
    flow = item != nullptr ? item->flow : nullptr;
  }
  if (flow == nullptr) return disconnect(DISCONNECT_UNSUBSCRIBED_FLOW);
  // A peer's count may have started the flow at the last index it can hold:
  // the package is refused, never numbered past it.
  if (flow->full()) return disconnect(DISCONNECT_FLOW_FULL);
  if (sequence_no != static_cast<uint32_t>(flow->count()) + 1u) return disconnect(DISCONNECT_SEQUENCE_GAP);
  if (const int reason = check_nodes(m_recv_buffer + ZephPackage::kHeaderSize, body_length); reason != 0) {
    return disconnect(reason);
  }
  if (flow != m_target_flow) {
    m_target_flow = flow;
    char* buffer = flow->reserve(kReservationLength);
    std::memcpy(buffer, m_recv_buffer, static_cast<size_t>(m_pending));
    m_recv_buffer = buffer;
  }
  flow->append(static_cast<uint16_t>(length));
  m_pending -= length;
  m_recv_buffer += length;
  consumed = true;
  return 0;
}

int TcpZephClientChannel::handle_read() {
  VELO_ASSERT(m_pre_recv_flow != NULL);
  for (int round = 0; round < kReceiveRounds; ++round) {
    if (m_pending == 0 || m_recv_buffer == nullptr) {
      m_pending = 0;
      m_recv_buffer = m_target_flow->reserve(kReservationLength);
    }
    const int received = m_socket.recv(m_recv_buffer + m_pending, kMaxPackage - m_pending);
    if (received < 0) {
      if (BaseSocket::is_would_block(BaseSocket::last_error())) break;
      return disconnect(DISCONNECT_RECV_FAILED);
    }
    if (received == 0) return disconnect(DISCONNECT_PEER_CLOSED);
    m_pending += received;

    bool consumed = false;
    int result = 0;
    while (m_pending > 0) {
      result = consume_package(consumed);
      if (result != 0) break;
    }
    if (result < 0) return result;
    if (m_pending > 0 && consumed) {
      // The rest of an incomplete package moves to the start of a fresh
      // reservation (where it usually is already).
      char* buffer = m_target_flow->reserve(kReservationLength);
      if (buffer != m_recv_buffer) std::memmove(buffer, m_recv_buffer, static_cast<size_t>(m_pending));
      m_recv_buffer = buffer;
    }
  }
  m_last_receive.store(current_micros(), std::memory_order_relaxed);
  return 0;
}

}  // namespace VeloBase
