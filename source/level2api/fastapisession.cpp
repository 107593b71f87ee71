/*
 * Runs one TCP client connection on its own reactor: a timer opens the socket, received bytes
 * gather in a buffer, and each whole package is checked against its flow's sequence and handed to
 * on_package. The flow table, timers and receive buffer have no lock and belong to the reactor
 * thread, so requests from other threads reach them as events. The socket handle is shared with
 * senders and changes only under m_send_mutex. Send and receive faults post a disconnect event,
 * whose handling closes the connection and, if wanted, switches the connect timer on again.
 */
#include "level2api/fastapisession.h"

#include <cstdio>
#include <cstring>

#include "platform/socket.h"
#include "zeph/zephcodec.h"

namespace VELOLEV2API {

using VeloBase::current_micros;
using VeloBase::MutexGuard;
using VeloBase::ZephNode;
using VeloBase::ZephPackage;
namespace plat = VeloBase::plat;

namespace {

constexpr int kTimerConnect = 1;
constexpr int kTimerHeartbeat = 2;
constexpr int kTimerSubscribe = 3;

// The flow table stores the 16-bit flow id itself as its key.
std::uint32_t flow_hash(const void* key) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(key));
}
// Both sides are numbers carried in pointers and are never dereferenced.
int flow_compare(const void* stored, const void* key) {
  const auto a = static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(stored));
  const auto b = static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(key));
  return a == b ? 0 : (a < b ? -1 : 1);
}
// The cast to 16 bits keeps lookups and inserts on the same key: 65537 would become flow 1.
const void* flow_key(int flow) {
  return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(static_cast<std::uint16_t>(flow)));
}

}  // namespace

FastApiSession::FastApiSession(const char* host, int port, bool scramble, bool reconnect)
    : m_reconnect(reconnect),
      m_scramble(scramble),
      m_port(port),
      m_flows(flow_hash, flow_compare, 53, 0, 0, 0, nullptr),
      m_last_send_time(current_micros()) {
  copy_address(host, port);
  m_reactor.set_events_per_pass(kEventsPerPass);
}

FastApiSession::~FastApiSession() { stop_session(); }

// Waits for the reactor thread, so it belongs on another thread. Reason 0 closes without calling
// on_disconnected. A second run, as from the destructor, finds the timer null and the socket at -1
// and skips both.
void FastApiSession::stop_session() {
  // With the loop ended, everything below runs here directly and no hook can run any more.
  m_reactor.stop();
  m_reactor.join();
  m_reactor.remove_handler(this);
  if (m_connect_timer != nullptr) m_reactor.remove_timer(m_connect_timer);
  m_connect_timer = nullptr;
  close_connection(0);
}

// Clearing first and copying one byte less than the array keeps the text terminated; a longer host
// is cut, a null one becomes empty.
void FastApiSession::copy_address(const char* host, int port) {
  std::memset(m_host, 0, sizeof(m_host));
  if (host != nullptr) std::strncpy(m_host, host, sizeof(m_host) - 1);
  m_port = port;
}

// Timer and handler are registered before the thread starts, so the first pass already finds them.
bool FastApiSession::start() {
  m_connect_timer = m_reactor.add_timer(kTimerConnect, kConnectIntervalMicros, true, this);
  m_reactor.add_handler(this);
  return m_reactor.start() != 0;
}

void FastApiSession::join() { m_reactor.join(); }

// Takes effect at the next open_socket; a connection already open stays on its old address. The
// record lives on this stack, so the post has to be the synchronous one.
void FastApiSession::set_address(const char* host, int port) {
  if (m_reactor.is_current_thread()) {
    copy_address(host, port);
    return;
  }
  AddressRecord record{};
  if (host != nullptr) std::strncpy(record.host, host, sizeof(record.host) - 1);
  record.port = port;
  m_reactor.post_event_sync(FAST_EVENT_SET_ADDRESS, &record, this);
}

// The reason travels as the pointer value itself, so there is nothing to free.
void FastApiSession::disconnect(int reason) {
  if (m_reactor.is_current_thread()) {
    close_connection(reason);
    return;
  }
  m_reactor.post_event_sync(FAST_EVENT_DISCONNECT, reinterpret_cast<void*>(static_cast<std::intptr_t>(reason)), this);
}

// The record is handed over to handle_event, which frees it through its unique_ptr.
void FastApiSession::post_subscribe_flow(std::uint16_t flow, int start) {
  m_reactor.post_event(FAST_EVENT_SUBSCRIBE_FLOW, new SubscribeRecord{flow, start}, nullptr, this);
}

int FastApiSession::handle_event(VeloBase::Event* event, void* param) {
  switch (event->type) {
    case FAST_EVENT_DISCONNECT:
      close_connection(static_cast<int>(reinterpret_cast<std::intptr_t>(param)));
      break;
    case FAST_EVENT_SUBSCRIBE_FLOW: {
      std::unique_ptr<SubscribeRecord> record(static_cast<SubscribeRecord*>(param));
      FlowSubscription* sub = find_flow(record->flow);
      if (sub == nullptr) sub = add_flow(record->flow);
      sub->count = static_cast<std::uint32_t>(record->start);
      // Zero marks the flow as not yet requested; the next subscribe tick sends it.
      sub->announced_at = 0;
      break;
    }
    case FAST_EVENT_SET_ADDRESS: {
      const auto* record = static_cast<const AddressRecord*>(param);
      copy_address(record->host, record->port);
      break;
    }
    default:
      break;
  }
  return 0;
}

bool FastApiSession::on_timer(VeloBase::Timer* timer) {
  switch (timer->id) {
    case kTimerConnect:
      connect();
      break;
    case kTimerHeartbeat:
      send_heartbeat_if_idle();
      break;
    case kTimerSubscribe:
      send_subscriptions();
      break;
    default:
      break;
  }
  return true;
}

FlowSubscription* FastApiSession::find_flow(int flow) {
  return static_cast<FlowSubscription*>(m_flows.find(flow_key(flow)));
}

// The vector owns the entry through a unique_ptr, so the pointer kept in the table stays valid
// when the vector grows. Callers look the flow up first, since duplicates are not checked here.
FlowSubscription* FastApiSession::add_flow(std::uint16_t flow) {
  m_subscriptions.push_back(std::make_unique<FlowSubscription>());
  FlowSubscription* sub = m_subscriptions.back().get();
  sub->flow_id = flow;
  m_flows.insert(flow_key(flow), sub);
  return sub;
}

// Runs on each tick of the connect timer. After a failure the timer stays enabled, so the next
// tick tries again.
void FastApiSession::connect() {
  int socket = m_socket;
  if (socket < 0) {
    std::printf("CONNECT_TIMER [%s]:[%d]...\n", m_host, m_port);
    std::fflush(stdout);
    socket = open_socket();
    m_recv_len = 0;
  }
  if (socket < 0) {
    on_connect_failed();
    return;
  }
  {
    MutexGuard guard(m_send_mutex);
    m_socket = socket;
  }
  // Flow 1 starts afresh on every connection: its count returns to 0, so its first package must
  // carry sequence 1.
  subscribe_flow(1, 0);
  // Disabled rather than removed, because close_connection enables the same timer for a reconnect.
  if (m_connect_timer != nullptr) m_connect_timer->enabled.store(false);
  m_subscribe_timer = m_reactor.add_timer(kTimerSubscribe, kSubscribeIntervalMicros, true, this);
  m_heartbeat_timer = m_reactor.add_timer(kTimerHeartbeat, kHeartbeatIntervalMicros, true, this);
  on_connected();
}

int FastApiSession::open_socket() {
  const std::uint32_t address = plat::parse_ipv4(m_host);
  if (address == plat::kNoneAddress || m_port <= 0 || m_port > 65535) return -1;
  const plat::SocketHandle socket = plat::tcp_socket();
  if (socket < 0) return -1;
  plat::set_socket_option(socket, plat::SocketOption::reuse_address, 1);
  plat::set_socket_option(socket, plat::SocketOption::tcp_nodelay, 1);
  bool ok = plat::set_nonblocking(socket, true);
  if (ok && plat::connect_socket(socket, {address, static_cast<std::uint16_t>(m_port)}) != 0) {
    ok = plat::is_connect_in_progress(plat::last_error()) || plat::is_would_block(plat::last_error());
    if (ok) {
      plat::WaitItem item{socket, plat::WAIT_WRITE, 0};
      // A socket also turns writable when its connect fails, so the pending error decides. The
      // reactor thread is held here for up to kConnectWaitMicros.
      ok = plat::wait_sockets(&item, 1, kConnectWaitMicros) > 0 && plat::pending_error(socket) == 0;
    }
  }
  plat::Ipv4Endpoint local, peer;
  if (ok) ok = plat::local_endpoint(socket, local) && plat::peer_endpoint(socket, peer);
  // A connection that met itself (a local port nobody listens on, given to
  // the socket as its own end) is refused as a refused connect is.
  if (ok) ok = local.address != peer.address || local.port != peer.port;
  if (!ok) {
    plat::close_socket(socket);
    return -1;
  }
  return socket;
}

// The lock keeps close_connection from closing the handle during the query. On failure the output
// is left untouched.
bool FastApiSession::local_address(std::uint32_t& address) {
  MutexGuard guard(m_send_mutex);
  plat::Ipv4Endpoint local;
  if (m_socket < 0 || !plat::local_endpoint(m_socket, local)) return false;
  address = local.address;
  return true;
}

int FastApiSession::subscribe_flow(std::uint16_t flow, int start) {
  FlowSubscription* sub = find_flow(flow);
  if (sub == nullptr) sub = add_flow(flow);
  sub->count = static_cast<std::uint32_t>(start);
  // Marked as announced because the request goes out right here; otherwise the subscribe timer
  // would send it again.
  sub->announced_at = current_micros();
  return send_control(flow, start);
}

int FastApiSession::send_control(std::uint16_t flow, int n) {
  // Built on the caller's stack, so that callers on several threads never share it.
  ZephPackage::Header header{0, flow, static_cast<std::uint32_t>(n)};
  return send(reinterpret_cast<char*>(&header), sizeof(header));
}

// With an interval T, a package sent just after one tick is younger than T at the next, so the
// heartbeat leaves at the tick after that, after nearly 2T of silence.
void FastApiSession::send_heartbeat_if_idle() {
  if (current_micros() - m_last_send_time.load() < static_cast<std::uint64_t>(kHeartbeatIntervalMicros)) return;
  // A copy is sent because send scrambles its buffer in place.
  ZephPackage::Header header = m_heartbeat_header;
  send(reinterpret_cast<char*>(&header), sizeof(header));
}

// After a reconnect this requests each unannounced flow again with its last accepted number: a
// count of 41 is sent as 41, and package 42 is accepted next.
void FastApiSession::send_subscriptions() {
  for (auto& sub : m_subscriptions) {
    if (sub->announced_at != 0) continue;
    send_control(sub->flow_id, static_cast<int>(sub->count));
    sub->announced_at = current_micros();
  }
}

// Returns 0 when everything was sent, -1 without a socket (no disconnect is posted then), or the
// reason it posts. The buffer may come back scrambled, so it cannot be sent twice.
int FastApiSession::send(char* data, int length) {
  int result = 0;
  {
    // Held for the whole package so that bytes of two senders never mix; other senders and
    // close_connection may wait for up to about kSendWaitMicros.
    MutexGuard guard(m_send_mutex);
    if (m_socket < 0) return -1;
    if (m_scramble) VeloBase::scramble_package(reinterpret_cast<ZephPackage::Header*>(data));
    const std::uint64_t deadline = current_micros() + kSendWaitMicros;
    int offset = 0;
    while (offset < length) {
      const int n = plat::send_socket(m_socket, data + offset, length - offset);
      if (n > 0) {
        offset += n;
        continue;
      }
      if (n == 0) {
        result = FAST_PEER_CLOSED;
        break;
      }
      if (!plat::is_would_block(plat::last_error())) {
        result = FAST_SEND_ERROR;
        break;
      }
      // The peer does not read: wait for room, but not for ever.
      const std::uint64_t now = current_micros();
      if (now >= deadline) {
        result = FAST_SEND_ERROR;
        break;
      }
      plat::WaitItem item{m_socket, plat::WAIT_WRITE, 0};
      plat::wait_sockets(&item, 1, static_cast<std::int64_t>(deadline - now));
    }
    if (result == 0) m_last_send_time.store(current_micros());
  }
  // Only posted, since the caller may be on any thread and closing belongs to the reactor.
  if (result != 0) post_disconnect(result);
  return result;
}

void FastApiSession::post_disconnect(int reason) {
  m_reactor.post_event(FAST_EVENT_DISCONNECT, reinterpret_cast<void*>(static_cast<std::intptr_t>(reason)), nullptr, this);
}

// The round limit lets events and timers have their turn under steady traffic. True means that a
// socket is open, not that data came.
bool FastApiSession::receive() {
  if (m_socket < 0) return false;
  for (int round = 0; round < kRecvRoundsPerPass; ++round) {
    plat::WaitItem item{m_socket, plat::WAIT_READ, 0};
    if (plat::wait_sockets(&item, 1, kRecvWaitMicros) <= 0) break;
    const int room = kRecvBufferSize - m_recv_len;
    if (room <= 0) {
      // A header announcing more than the buffer holds can never complete.
      post_disconnect(FAST_BAD_LENGTH);
      break;
    }
    const int n = plat::recv_socket(m_socket, m_recv_buf + m_recv_len, room);
    if (n < 0) {
      if (!plat::is_would_block(plat::last_error())) post_disconnect(FAST_RECV_ERROR);
      break;
    }
    if (n == 0) {
      post_disconnect(FAST_PEER_CLOSED);
      break;
    }
    m_recv_len += n;
    if (!walk_buffer()) break;
  }
  return true;
}

// Handles whole packages from the front and leaves an incomplete tail for the next read. With a
// fault, consumed ends before the bad package, so the good ones ahead of it still count.
ZephStreamWalk walk_zeph_stream(char* data, int length, const std::function<FlowSubscription*(std::uint16_t)>& find,
                                const std::function<void(const ZephNode::Header*, std::uint16_t, std::uint32_t)>& deliver) {
  ZephStreamWalk walk;
  int offset = 0;
  while (length - offset >= static_cast<int>(sizeof(ZephPackage::Header))) {
    auto* header = reinterpret_cast<ZephPackage::Header*>(data + offset);
    // The length is read before unscrambling, so this relies on scrambling leaving body_length
    // readable.
    const int size = static_cast<int>(sizeof(ZephPackage::Header)) + header->body_length;
    if (length - offset < size) break;
    if (header->flow_id & ZephPackage::kScrambledBit) VeloBase::unscramble_package(header);
    const std::uint16_t flow = header->flow_id;
    const std::uint32_t seq = header->sequence_no;
    int reason = 0;
    if (header->body_length == 0) {
      // Packages without a body do not advance any sequence.
      if (flow == 0 && seq != 0) reason = FAST_BAD_CONTROL;
    } else {
      FlowSubscription* sub = find(flow);
      const char* body = data + offset + sizeof(ZephPackage::Header);
      if (sub == nullptr) {
        reason = FAST_UNKNOWN_FLOW;
      } else if (header->body_length > ZephPackage::kMaxWireBody) {
        reason = FAST_BAD_LENGTH;
      } else if (seq != sub->count + 1) {
        // With a count of 41 only 42 passes; a repeated 41 or an early 43 ends the walk.
        reason = FAST_SEQUENCE;
      } else {
        const VeloBase::ZephFault fault = VeloBase::zeph_check_body(body, header->body_length);
        if (fault == VeloBase::ZephFault::Pointer) {
          reason = FAST_BAD_POINTER;
        } else if (fault != VeloBase::ZephFault::None) {
          reason = FAST_BAD_LENGTH;
        } else {
          // Counted only after every check, so a rejected package is still the next one expected.
          sub->count = seq;
          // The root points into the receive buffer, which walk_buffer shifts afterwards; a
          // receiver that needs the data later must copy it.
          deliver(reinterpret_cast<const ZephNode::Header*>(body), flow, seq);
        }
      }
    }
    if (reason != 0) {
      walk.reason = reason;
      break;
    }
    offset += size;
  }
  walk.consumed = offset;
  return walk;
}

bool FastApiSession::walk_buffer() {
  const ZephStreamWalk walk = walk_zeph_stream(
      m_recv_buf, m_recv_len, [this](std::uint16_t flow) { return find_flow(flow); },
      [this](const ZephNode::Header* root, std::uint16_t flow, std::uint32_t seq) { on_package(root, flow, seq); });
  if (walk.consumed > 0) {
    // The ranges can overlap, hence memmove.
    std::memmove(m_recv_buf, m_recv_buf + walk.consumed, static_cast<std::size_t>(m_recv_len - walk.consumed));
    m_recv_len -= walk.consumed;
  }
  if (walk.reason != 0) post_disconnect(walk.reason);
  return walk.reason == 0;
}

void FastApiSession::close_connection(int reason) {
  if (m_socket < 0) return;
  if (m_subscribe_timer != nullptr) m_reactor.remove_timer(m_subscribe_timer);
  if (m_heartbeat_timer != nullptr) m_reactor.remove_timer(m_heartbeat_timer);
  m_subscribe_timer = m_heartbeat_timer = nullptr;
  // Makes send_subscriptions request every flow again on the next connection.
  for (auto& sub : m_subscriptions) sub->announced_at = 0;
  m_recv_len = 0;
  int socket;
  {
    MutexGuard guard(m_send_mutex);
    socket = m_socket;
    // Cleared under the lock before the close, so no sender can use a closed handle.
    m_socket = -1;
  }
  // Reason 0 is the silent close: no hook, and the connect timer stays off.
  if (reason != 0) {
    on_disconnected(reason);
    if (m_reconnect && m_connect_timer != nullptr) m_connect_timer->enabled.store(true);
  }
  plat::close_socket(socket);
}

}  // namespace VELOLEV2API
