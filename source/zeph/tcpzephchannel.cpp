// A Zeph channel's set-up, items, connection and control flow; receiving and
// sending stand in tcpzephreceive.cpp and tcpzephsend.cpp.

#include "zeph/tcpzephchannel.h"

#include <cstring>

#include "platform/assertion.h"
#include "zeph/tcpzephsession.h"
#include "zeph/zephcodec.h"

namespace VeloBase {

namespace {

constexpr int kFlowSegmentSize = TcpZephClientChannel::kReservationLength + 2;  // 5130

// The channel's maps key items by the 16-bit flow id: identity hash, keys
// compared as unsigned 16-bit numbers.
uint16_t flow_key(const void* key) {
  // Copied bytewise, so the key need not be aligned for a 16-bit read.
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

}  // namespace

const char* disconnect_reason_text(const int& reason) {
  switch (reason) {
    case DISCONNECT_BY_OWNER:
      return "asked for by the owner";
#define VELO_ZEPH_REASON_TEXT(name, value, text) \
  case value:                                    \
    return text;
      // The cases expand from the same list as the enum, so a reason added there gets its text
      // here too. DISCONNECT_BY_OWNER is not in that list and has its own case above.
      VELO_ZEPH_DISCONNECT_REASONS(VELO_ZEPH_REASON_TEXT)
#undef VELO_ZEPH_REASON_TEXT
    default:
      return "unknown reason";
  }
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
  // The same starting target that disconnect restores for the next connection.
  m_target_flow = m_pre_recv_flow.get();
  // The control flow has a reader from the start, unlike flows that wait for a request from the
  // server. disconnect relies on finding this item and its reader.
  add_published(m_control_flow.get(), nullptr, new FlowReader(m_control_flow.get(), m_informer.get(), nullptr));
}

// The disconnection comes first because it still walks the items and uses the control flow's
// reader. With a connection open it also calls the session, which must therefore still exist.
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

// Runs the change on the reactor thread. The parameter points into the stack frame of the posting
// call, so it is valid only while that call waits and must not be kept.
int TcpZephClientChannel::ItemOwner::handle_event(Event* event, void* param) {
  auto* change = static_cast<ItemChange*>(param);
  if (event->type == kEventPublish) {
    channel->add_published(change->flow, change->listener, change->reader);
  } else if (event->type == kEventSubscribe) {
    channel->add_subscribed(change->flow);
  } else if (event->type == kEventUnsubscribe) {
    SubscribedItem* item = channel->find_subscribed(change->flow->m_flow_id);
    // The item stays in the list and the map, so a later subscription of the id reuses it. If the
    // id has meanwhile been given another flow, the comparison fails and the newer subscription
    // stands.
    if (item != nullptr && item->flow == change->flow) *item = SubscribedItem{nullptr, 0};
  }
  return 0;
}

void TcpZephClientChannel::publish(ZephFlow* flow, FlowListener* listener, FlowReader* reader) {
  ItemChange change{flow, listener, reader};
  // The post has to be the synchronous one, since the change lives on this stack.
  reactor()->post_event_sync(kEventPublish, &change, &m_item_owner);
}

void TcpZephClientChannel::subscribe(ZephFlow* flow) {
  ItemChange change{flow, nullptr, nullptr};
  reactor()->post_event_sync(kEventSubscribe, &change, &m_item_owner);
}

void TcpZephClientChannel::unsubscribe(ZephFlow* flow) {
  ItemChange change{flow, nullptr, nullptr};
  reactor()->post_event_sync(kEventUnsubscribe, &change, &m_item_owner);
}

// Takes over the reader, which may be null. The vector owns the item, the list gives the order for
// walking and the map finds it by flow id.
void TcpZephClientChannel::add_published(ZephFlow* flow, FlowListener* listener, FlowReader* reader) {
  const uint16_t flow_id = flow->m_flow_id;
  if (find_published(flow_id) != nullptr) {
    delete reader;  // the first publication wins; the channel owns what it was given
    return;
  }
  // Each item is allocated on its own, so growth of the vector does not move it and the raw
  // pointers in the list and the map stay valid.
  m_published_items.push_back(std::make_unique<PublishedItem>(flow, listener, reader));
  PublishedItem* item = m_published_items.back().get();
  m_published.push_back(item);
  m_published_map.insert(&flow_id, item);
}

void TcpZephClientChannel::add_subscribed(ZephFlow* flow) {
  const uint16_t flow_id = flow->m_flow_id;
  if (SubscribedItem* item = find_subscribed(flow_id)) {
    item->flow = flow;
    // Clearing the mark makes the next send_subscriptions announce the new flow, even if the id
    // was announced before on this connection.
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
  // The socket is offered for writing only while output waits. An idle TCP socket is nearly always
  // writable, so offering it constantly would keep waking the reactor for nothing.
  write = (m_socket.is_open() && any_pending_output()) ? m_socket.socket() : NO_SOCKET;
}

bool TcpZephClientChannel::connect(const char* ip, const int& port) {
  if (m_socket.is_open()) return true;  // connected already: a second socket would be lost
  // The tests run left to right, so a port outside 1 to 65535 fails before any connection attempt,
  // and the socket created by then is closed below.
  if (!m_socket.create() || port < 1 || port > 0xFFFF || !m_socket.connect(ip, static_cast<uint16_t>(port))) {
    m_socket.close();
    m_session->on_connect_failed();
    return false;
  }
  // From here the reactor thread serves the socket, and one slow connection must not hold it up.
  m_socket.set_nonblocking(true);
  plat::Ipv4Endpoint local;
  const bool known = plat::local_endpoint(m_socket.socket(), local);
  {
    MutexGuard guard(m_local_lock);
    m_local = local;
    m_local_state = known ? 1 : 0;
  }
  // Counted before the registration is requested, because the reactor thread may run
  // on_registered, which takes one off, before this call returns.
  m_registrations_posted.fetch_add(1, std::memory_order_acq_rel);
  reactor()->register_channel(this);
  return true;
}

void TcpZephClientChannel::on_registered() {
  // Registrations overtaken by a disconnection (or by a newer connect) are
  // undone here: only the last one, and only while connected, stands.
  const int left = m_registrations_posted.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // With connect, disconnect and connect again before the reactor serves any of it, the count is
  // 2. The first call leaves 1 and is undone; the second leaves 0 and reaches the session.
  if (left > 0 || m_registered || !m_socket.is_open()) {
    reactor()->unregister_channel(this);
    return;
  }
  m_registered = true;
  m_session->on_connected();
}

int TcpZephClientChannel::local_endpoint(plat::Ipv4Endpoint& local) {
  MutexGuard guard(m_local_lock);
  // In the other two states the caller's variable is left untouched.
  if (m_local_state > 0) local = m_local;
  return m_local_state;
}

// Ends the connection and brings items, flows and readers back to their starting state. The early
// return makes a repeated call harmless to that state, and the session hears on_disconnected once
// per connection.
int TcpZephClientChannel::disconnect(const int& reason) {
  if (!m_socket.is_open()) return reason;
  {
    MutexGuard guard(m_local_lock);
    m_local_state = -1;
  }
  // If the registration has not been served yet, there is nothing to take back here; on_registered
  // finds the socket closed and undoes it.
  if (m_registered) {
    reactor()->unregister_channel(this);
    m_registered = false;
  }
  // Closed before the session is told, so is_connected is already false inside its callback and a
  // nested disconnect returns at once.
  m_socket.close();
  m_session->on_disconnected(reason);

  // The dialogue flows start over in a new generation.
  if (PublishedItem* item = find_published(kDialogueFlowId); item != nullptr && item->flow != nullptr) {
    item->flow = item->flow->new_generation();
  }
  if (SubscribedItem* item = find_subscribed(kDialogueFlowId); item != nullptr && item->flow != nullptr) {
    item->flow = item->flow->new_generation();
  }
  // Bytes of an unfinished package belong to the old connection and must not be joined with the
  // first bytes of the next.
  m_pending = 0;
  m_recv_buffer = nullptr;
  m_target_flow = m_pre_recv_flow.get();
  m_control_flow->reset(0);
  m_pre_recv_flow->reset(0);

  PublishedItem* pub_item = find_published(kControlFlowId);
  VELO_ASSERT(pub_item != NULL && pub_item->reader != NULL);
  // The control flow was reset to 0, so its reader must drop the pointers it holds into that
  // flow's memory and start again at index 0. Both steps belong together with the reset.
  pub_item->reader->clear();
  pub_item->reader->m_iterator.seek(0);
  for (ItemNode* node = m_published.head(); node != nullptr; node = node->next) {
    auto* item = static_cast<PublishedItem*>(node->item);
    // Without a reader a flow sends nothing, so the server has to ask for it again on the next
    // connection. The control flow's reader is spared because requests and heartbeats go out
    // through it.
    if (item != pub_item) item->reader.reset();
  }
  for (ItemNode* node = m_subscribed.head(); node != nullptr; node = node->next) {
    // Every subscription counts as unannounced again, so the next connection requests them all
    // anew.
    static_cast<SubscribedItem*>(node->item)->announced = 0;
  }
  return reason;
}

void TcpZephClientChannel::on_timeout() { disconnect(DISCONNECT_RECV_TIMEOUT); }

// ---- control flow ------------------------------------------------------------------------

void TcpZephClientChannel::append_control(const uint16_t& flow_id, const uint32_t& sequence_no) {
  // The header is filled in the reserved space first and appended last, so a reader of the flow
  // does not meet a half-written package.
  auto* header = ZephPackage::header_at(m_control_flow->reserve(ZephPackage::kHeaderSize));
  header->body_length = 0;
  header->flow_id = flow_id;
  header->sequence_no = sequence_no;
  m_control_flow->append(ZephPackage::kHeaderSize);
}

void TcpZephClientChannel::send_heartbeat() {
  // A heartbeat is a bare header with flow id 0 and sequence number 0. At 999999 microseconds
  // since the last send nothing is appended; at 1000000 it is.
  if (current_micros() - m_last_send.load(std::memory_order_relaxed) >= kHeartbeatIdle) append_control(0, 0);
}

void TcpZephClientChannel::send_subscriptions() {
  for (ItemNode* node = m_subscribed.head(); node != nullptr; node = node->next) {
    auto* item = static_cast<SubscribedItem*>(node->item);
    // Skips withdrawn subscriptions, whose items have no flow, and those already requested on this
    // connection.
    if (item->flow == nullptr || item->announced != 0) continue;
    // The sequence number field carries the flow's current count: a flow with id 5 that holds 42
    // records is requested as {0, 5, 42}.
    append_control(item->flow->m_flow_id, static_cast<uint32_t>(item->flow->count()));
    // The time doubles as the mark that stops a second request; disconnect and a renewed
    // subscription set it back to 0.
    item->announced = current_micros();
  }
}

}  // namespace VeloBase
