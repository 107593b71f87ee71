#include "zeph/tcpzephchannel.h"

#include <cstring>

#include "platform/assertion.h"
#include "zeph/tcpzephsession.h"
#include "zeph/zephcodec.h"

namespace VeloBase {

namespace {

constexpr int kHeaderSize = static_cast<int>(sizeof(ZephPackage::Header));
constexpr int kFlowSegmentSize = TcpZephClientChannel::kReservationLength + 2;  // 5130

// The channel's maps key items by the 16-bit flow id: identity hash, keys
// compared as unsigned 16-bit numbers.
uint16_t flow_key(const void* key) {
  uint16_t id;
  std::memcpy(&id, key, sizeof id);
  return id;
}
uint32_t flow_hash(const void* key) { return flow_key(key); }
int flow_compare(const void* stored, const void* key) {
  const uint16_t a = flow_key(stored), b = flow_key(key);
  return a < b ? -1 : (a > b ? 1 : 0);
}
constexpr unsigned kMapBuckets = 53;
constexpr int kMapNodesPerBlock = 16;

ZephPackage::Header* header_at(char* data) { return reinterpret_cast<ZephPackage::Header*>(data); }

}  // namespace

const char* disconnect_reason_text(const int& reason) {
  switch (reason) {
    case DISCONNECT_BY_OWNER:
      return "asked for by the owner";
#define VELO_ZEPH_REASON_TEXT(name, value, text) \
  case value:                                    \
    return text;
      VELO_ZEPH_DISCONNECT_REASONS(VELO_ZEPH_REASON_TEXT)
#undef VELO_ZEPH_REASON_TEXT
    default:
      return "unknown reason";
  }
}

// ---- FlowReader -----------------------------------------------------------------

FlowReader::FlowReader(ZephFlow* flow, Inform* inform, FlowListener* listener)
    : m_flow(flow), m_iterator(flow, inform, listener) {}

char* FlowReader::next_chunk(const uint16_t& max, uint16_t& length) {
  if (m_handed_out < m_chunk_length) {  // a rest handed back goes first
    char* rest = m_chunk + m_handed_out;
    length = static_cast<uint16_t>(m_chunk_length - m_handed_out);
    m_handed_out = m_chunk_length;
    return rest;
  }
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

// ---- TcpZephClientChannel: set-up -----------------------------------------------------

TcpZephClientChannel::TcpZephClientChannel(ChannelReactor* reactor, ZephClientSession* session)
    : Channel(reactor),
      m_session(session),
      m_published_map(flow_hash, flow_compare, kMapBuckets, sizeof(uint16_t), kMapNodesPerBlock, 1, nullptr),
      m_subscribed_map(flow_hash, flow_compare, kMapBuckets, sizeof(uint16_t), kMapNodesPerBlock, 1, nullptr),
      m_control_flow(std::make_unique<ZephFlow>(
          kControlFlowId,
          VeloBase::FlowOptions{
              .first_segment_size = kFlowSegmentSize, .later_segment_size = kFlowSegmentSize, .name = ""})),
      m_pre_recv_flow(std::make_unique<ZephFlow>(
          kPreReceiveFlowId,
          VeloBase::FlowOptions{
              .first_segment_size = kFlowSegmentSize, .later_segment_size = kFlowSegmentSize, .name = ""})),
      m_last_send(current_micros()),
      m_last_receive(current_micros()),
      m_informer(std::make_unique<ChannelInformer>(reactor, this)),
      m_item_owner(this) {
  m_target_flow = m_pre_recv_flow.get();
  add_published(m_control_flow.get(), nullptr, new FlowReader(m_control_flow.get(), m_informer.get(), nullptr));
}

TcpZephClientChannel::~TcpZephClientChannel() {
  disconnect(DISCONNECT_BY_OWNER);
  // The readers remove their consumers from the flows: before the flows and the informer go.
  m_subscribed_items.clear();
  m_published_items.clear();
  m_socket.close();
}

TcpZephClientChannel::PublishedItem* TcpZephClientChannel::find_published(const uint16_t& flow_id) {
  return static_cast<PublishedItem*>(m_published_map.find(&flow_id));
}

TcpZephClientChannel::SubscribedItem* TcpZephClientChannel::find_subscribed(const uint16_t& flow_id) {
  return static_cast<SubscribedItem*>(m_subscribed_map.find(&flow_id));
}

// Publications and subscriptions change the item lists, which belong to the
// reactor thread: from any other thread they are posted there (and waited for).
namespace {
struct ItemChange {
  ZephFlow* flow;
  FlowListener* listener;
  FlowReader* reader;
};
}  // namespace

int TcpZephClientChannel::ItemOwner::handle_event(Event* event, void* param) {
  auto* change = static_cast<ItemChange*>(param);
  if (event->type == kEventPublish) {
    channel->add_published(change->flow, change->listener, change->reader);
  } else if (event->type == kEventSubscribe) {
    channel->add_subscribed(change->flow);
  }
  return 0;
}

void TcpZephClientChannel::publish(ZephFlow* flow, FlowListener* listener, FlowReader* reader) {
  ItemChange change{flow, listener, reader};
  reactor()->post_event_sync(kEventPublish, &change, &m_item_owner);
}

void TcpZephClientChannel::subscribe(ZephFlow* flow) {
  ItemChange change{flow, nullptr, nullptr};
  reactor()->post_event_sync(kEventSubscribe, &change, &m_item_owner);
}

void TcpZephClientChannel::add_published(ZephFlow* flow, FlowListener* listener, FlowReader* reader) {
  const uint16_t flow_id = flow->m_flow_id;
  if (find_published(flow_id) != nullptr) {
    delete reader;  // the first publication wins; the channel owns what it was given
    return;
  }
  m_published_items.push_back(std::make_unique<PublishedItem>(flow, listener, reader));
  PublishedItem* item = m_published_items.back().get();
  m_published.push_back(item);
  m_published_map.insert(&flow_id, item);
}

void TcpZephClientChannel::add_subscribed(ZephFlow* flow) {
  const uint16_t flow_id = flow->m_flow_id;
  if (SubscribedItem* item = find_subscribed(flow_id)) {
    item->flow = flow;
    item->announced = 0;
    return;
  }
  m_subscribed_items.push_back(std::make_unique<SubscribedItem>(SubscribedItem{flow, 0}));
  SubscribedItem* item = m_subscribed_items.back().get();
  m_subscribed.push_back(item);
  m_subscribed_map.insert(&flow_id, item);
}

// ---- connection ------------------------------------------------------------------------

bool TcpZephClientChannel::is_connected() { return m_socket.is_open(); }

Socket TcpZephClientChannel::get_socket() { return m_socket.socket(); }

void TcpZephClientChannel::get_sockets(Socket& read, Socket& write) {
  read = m_socket.socket();
  write = (m_socket.is_open() && any_pending_output()) ? m_socket.socket() : NO_SOCKET;
}

bool TcpZephClientChannel::connect(const char* ip, const int& port) {
  if (m_socket.is_open()) return true;  // connected already: a second socket would be lost
  if (!m_socket.create() || port < 1 || port > 0xFFFF || !m_socket.connect(ip, static_cast<uint16_t>(port))) {
    m_socket.close();
    m_session->on_connect_failed();
    return false;
  }
  m_socket.set_nonblocking(true);
  plat::Ipv4Endpoint local;
  const bool known = plat::local_endpoint(m_socket.socket(), local);
  {
    MutexGuard guard(m_local_lock);
    m_local = local;
    m_local_state = known ? 1 : 0;
  }
  m_registrations_posted.fetch_add(1, std::memory_order_acq_rel);
  reactor()->register_channel(this);
  return true;
}

void TcpZephClientChannel::on_registered() {
  // Registrations overtaken by a disconnection (or by a newer connect) are
  // undone here: only the last one, and only while connected, stands.
  const int left = m_registrations_posted.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left > 0 || m_registered || !m_socket.is_open()) {
    reactor()->unregister_channel(this);
    return;
  }
  m_registered = true;
  m_session->on_connected();
}

int TcpZephClientChannel::local_endpoint(plat::Ipv4Endpoint& local) {
  MutexGuard guard(m_local_lock);
  if (m_local_state > 0) local = m_local;
  return m_local_state;
}

int TcpZephClientChannel::disconnect(const int& reason) {
  if (!m_socket.is_open()) return reason;
  {
    MutexGuard guard(m_local_lock);
    m_local_state = -1;
  }
  if (m_registered) {
    reactor()->unregister_channel(this);
    m_registered = false;
  }
  m_socket.close();
  m_session->on_disconnected(reason);

  // The dialogue flows start over in a new generation.
  if (PublishedItem* item = find_published(kDialogueFlowId); item != nullptr && item->flow != nullptr) {
    item->flow = item->flow->new_generation();
  }
  if (SubscribedItem* item = find_subscribed(kDialogueFlowId); item != nullptr && item->flow != nullptr) {
    item->flow = item->flow->new_generation();
  }
  m_pending = 0;
  m_recv_buffer = nullptr;
  m_target_flow = m_pre_recv_flow.get();
  m_control_flow->reset(0);
  m_pre_recv_flow->reset(0);

  PublishedItem* pub_item = find_published(kControlFlowId);
  VELO_ASSERT(pub_item != NULL && pub_item->reader != NULL);
  pub_item->reader->clear();
  pub_item->reader->m_iterator.seek(0);
  for (ItemNode* node = m_published.head(); node != nullptr; node = node->next) {
    auto* item = static_cast<PublishedItem*>(node->item);
    if (item != pub_item) item->reader.reset();
  }
  for (ItemNode* node = m_subscribed.head(); node != nullptr; node = node->next) {
    static_cast<SubscribedItem*>(node->item)->announced = 0;
  }
  return reason;
}

void TcpZephClientChannel::on_timeout() { disconnect(DISCONNECT_RECV_TIMEOUT); }

// ---- control flow ------------------------------------------------------------------------

void TcpZephClientChannel::append_control(const uint16_t& flow_id, const uint32_t& sequence_no) {
  auto* header = header_at(m_control_flow->reserve(kHeaderSize));
  header->body_length = 0;
  header->flow_id = flow_id;
  header->sequence_no = sequence_no;
  m_control_flow->append(kHeaderSize);
}

void TcpZephClientChannel::send_heartbeat() {
  if (current_micros() - m_last_send.load(std::memory_order_relaxed) >= kHeartbeatIdle) append_control(0, 0);
}

void TcpZephClientChannel::send_subscriptions() {
  for (ItemNode* node = m_subscribed.head(); node != nullptr; node = node->next) {
    auto* item = static_cast<SubscribedItem*>(node->item);
    if (item->flow == nullptr || item->announced != 0) continue;
    append_control(item->flow->m_flow_id, static_cast<uint32_t>(item->flow->count()));
    item->announced = current_micros();
  }
}

// ---- receiving -----------------------------------------------------------------------------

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
  if (m_pending < kHeaderSize) return 1;
  ZephPackage::Header* header = header_at(m_recv_buffer);
  const int body_length = header->body_length;
  if (body_length > ZephPackage::kMaxWireBody) return disconnect(DISCONNECT_BAD_LENGTH);
  const int length = body_length + kHeaderSize;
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
    m_pending -= kHeaderSize;
    std::memmove(m_recv_buffer, m_recv_buffer + kHeaderSize, static_cast<size_t>(m_pending));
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
  if (const int reason = check_nodes(m_recv_buffer + kHeaderSize, body_length); reason != 0) {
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

// ---- sending -------------------------------------------------------------------------------

bool TcpZephClientChannel::any_pending_output() {
  for (ItemNode* node = m_published.head(); node != nullptr; node = node->next) {
    auto* item = static_cast<PublishedItem*>(node->item);
    if (item->reader != nullptr && item->reader->has_pending_output()) return true;
  }
  return false;
}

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

uint16_t TcpZephClientChannel::scramble_packages(const char* chunk, uint16_t length, char* out) {
  uint16_t copied = 0;
  while (length - copied >= kHeaderSize) {
    ZephPackage::Header header;
    std::memcpy(&header, chunk + copied, sizeof header);
    const int size = header.body_length + kHeaderSize;
    if (size > length - copied) break;  // a trailing incomplete package is handed back
    scramble_package(header_at(const_cast<char*>(chunk) + copied), header_at(out + copied));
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
        uint16_t length = 0;
        const char* chunk = reader->next_chunk(kMaxPackage, length);
        if (chunk == nullptr) break;
        const uint16_t copied = scramble_packages(chunk, length, reader->m_send_buffer);
        if (copied < length) reader->hand_back(static_cast<uint16_t>(length - copied));
        if (copied == 0) break;
        reader->m_send_length = copied;
        reader->m_send_position = 0;
      }
      const SendResult result = send_bytes(reader->m_send_buffer + reader->m_send_position,
                                           static_cast<uint16_t>(reader->m_send_length - reader->m_send_position),
                                           sent);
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
    reader->m_plain_rest = sent < length;
    if (sent < length) reader->hand_back(static_cast<uint16_t>(length - sent));
  }
  m_last_send.store(current_micros(), std::memory_order_relaxed);
  return SEND_DONE;
}

int TcpZephClientChannel::handle_write() {
  if (!any_pending_output()) return -2;
  const int steps = m_published.count();
  ItemNode* node = m_write_cursor != nullptr ? m_write_cursor : m_published.head();
  for (int step = 0; step < steps && node != nullptr; ++step) {
    m_write_cursor = node;
    auto* item = static_cast<PublishedItem*>(node->item);
    if (FlowReader* reader = item->reader.get()) {
      if (send_from_reader(reader) != SEND_DONE) break;
      if (reader->holds_data()) break;
    }
    node = node->next != nullptr ? node->next : m_published.head();
    m_write_cursor = node;
  }
  return 0;
}

}  // namespace VeloBase
