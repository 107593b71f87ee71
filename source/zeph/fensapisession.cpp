#include "zeph/fensapisession.h"

#include <cstdio>
#include <cstring>

#include "net/netaddress.h"
#include "platform/assertion.h"
#include "zeph/zephcodec.h"

namespace VeloBase {

namespace {

constexpr uint16_t kControlFlow = 0;
constexpr uint16_t kDialogueFlow = 1;

// Copies at most max_length characters; false (dest emptied) when the text is
// null or longer.
bool copy_host(char* dest, const char* host, int max_length) {
  const auto size = static_cast<size_t>(max_length) + 1;
  const bool fits = host != nullptr && strnlen(host, size) < size;
  zeph_copy_text(dest, size, fits ? host : nullptr, size);
  return fits;
}

// Exactly four decimal parts 0-255 separated by dots (the looser forms that
// inet_addr takes, such as "10.1" or hexadecimal parts, are no front address).
bool is_dotted_ipv4(const char* text) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (*text != '.') return false;
      ++text;
    }
    int value = 0;
    int digits = 0;
    while (*text >= '0' && *text <= '9') {
      value = value * 10 + (*text - '0');
      if (++digits > 3 || value > 255) return false;
      ++text;
    }
    if (digits == 0) return false;
  }
  return *text == '\0';
}

// protocol://a.b.c.d:port with an optional /path, port 1 to 65535.
bool is_address(const char* token) {
  NetAddress address(token);
  if (address.m_host == nullptr || address.m_protocol == nullptr || address.m_protocol[0] == '\0') {
    return false;
  }
  return is_dotted_ipv4(address.m_host) && address.m_port >= 1 && address.m_port <= 65535;
}

}  // namespace

FensApiSession::FensApiSession(const char* host, int port, const void* user_info, Reactor* api_reactor,
                               Handler* api_handler, const uint16_t& login_message_id)
    : FensApiSession(host, port, user_info, kUserInfoLength, true, api_reactor, api_handler, login_message_id) {
  // This exchange's record carries the protocol version in its first member.
  const uint16_t version = kLoginFensVer;
  std::memcpy(m_login + ZephPackage::kHeaderSize + 2 * ZephNode::kHeaderSize, &version, sizeof version);
}

FensApiSession::FensApiSession(const char* host, int port, const void* user_info, int user_info_length,
                               bool scramble, Reactor* api_reactor, Handler* api_handler,
                               const uint16_t& login_message_id)
    : m_port(port), m_api_reactor(api_reactor), m_api_handler(api_handler), m_scramble(scramble) {
  VELO_ASSERT(user_info_length > 0 && user_info_length <= kUserInfoLength);
  copy_host(m_host, host, kMaxHostLength);
  std::memset(m_buffer, 0, sizeof m_buffer);
  std::memset(m_login, 0, sizeof m_login);
  std::memset(m_send_copy, 0, sizeof m_send_copy);

  // The login package, built once and kept unscrambled: one leaf holding the
  // caller's record.
  ZephPackage package;
  package.attach(m_login);
  package.m_header->body_length = ZephPackage::kMaxWireBody;
  package.m_header->flow_id = kDialogueFlow;
  package.m_header->sequence_no = 1;
  ZephNode* root = package.begin(login_message_id);
  char* record = root->add_field(kUserInfoFieldId, static_cast<uint16_t>(user_info_length));
  VELO_ASSERT(record != NULL);
  VELO_ASSERT(record == m_login + ZephPackage::kHeaderSize + 2 * ZephNode::kHeaderSize);
  if (user_info != nullptr) {
    std::memcpy(record, user_info, static_cast<size_t>(user_info_length));
  } else {
    std::memset(record, 0, static_cast<size_t>(user_info_length));
  }
  m_login_size = package.end();
}

FensApiSession::~FensApiSession() { stop(); }

bool FensApiSession::start() {
  if (m_started) return true;
  m_started = true;
  m_timer = m_reactor.add_timer(kConnectTimerId, kConnectIntervalUs, true, this);
  m_reactor.add_handler(this);
  m_reactor.start();
  return true;
}

bool FensApiSession::set_address(const char* host, int port) {
  MutexGuard guard(m_address_mutex);
  char copy[kMaxHostLength + 1];
  if (!copy_host(copy, host, kMaxHostLength)) return false;
  std::memcpy(m_host, copy, sizeof copy);
  m_port = port;
  return true;
}

void FensApiSession::stop() {
  if (m_stopped) return;
  m_stopped = true;
  if (m_started) {
    VELO_ASSERT(!m_reactor.is_current_thread());
    // The handler first: once it is gone no poll reads m_timer, which the
    // removal of the timer frees on the reactor's thread.
    m_reactor.remove_handler(this);
    if (m_timer != nullptr) {
      m_reactor.remove_timer(m_timer);
      m_timer = nullptr;
    }
  }
  // The reactor no longer polls the session: the socket is ours here.
  if (connected()) {
    m_received = 0;
    close_socket();
  }
  m_reactor.stop();
  m_reactor.join();
}

void FensApiSession::join() { m_reactor.join(); }

bool FensApiSession::on_timer(Timer* timer) {
  if (timer->id != kConnectTimerId) return true;
  if (!connected()) {
    MutexGuard guard(m_address_mutex);
    open_socket(m_host, m_port);
  }
  if (!connected()) {
    post(FENS_EVENT_CONNECT_FAILED, nullptr);
    return true;
  }
  // Disabled before the request goes out: a failed send drops the connection,
  // which enables the timer again for the next attempt.
  timer->enabled.store(false, std::memory_order_release);
  send_control(kDialogueFlow, 0);
  return true;
}

bool FensApiSession::open_socket(const char* host, int port) {
  if (host[0] == '\0' || port < 1 || port > 65535) return false;
  if (!m_socket.create()) return false;
  // Connects within about half a second; a failure closes the socket.
  return m_socket.connect(host, static_cast<uint16_t>(port));
}

void FensApiSession::close_socket() { m_socket.close(); }

void FensApiSession::drop_connection() {
  if (!connected()) return;
  m_received = 0;
  post(FENS_EVENT_DISCONNECTED, nullptr);
  if (!m_done && m_timer != nullptr) m_timer->enabled.store(true, std::memory_order_release);
  close_socket();
}

void FensApiSession::post(int type, void* param) {
  if (m_api_reactor != nullptr) m_api_reactor->post_event(type, param, nullptr, m_api_handler);
}

int FensApiSession::send_control(uint16_t flow_id, uint32_t sequence_no) {
  m_request.body_length = 0;
  m_request.flow_id = flow_id;
  m_request.sequence_no = sequence_no;
  return send(reinterpret_cast<const char*>(&m_request), ZephPackage::kHeaderSize);
}

int FensApiSession::send(const char* data, int length) {
  if (!connected()) return -1;
  ZephPackage::Header header;
  VELO_ASSERT(length >= ZephPackage::kHeaderSize && length <= kLoginBufferSize);
  std::memcpy(&header, data, sizeof header);
  VELO_ASSERT(header.body_length + ZephPackage::kHeaderSize == length);
  std::memcpy(m_send_copy, data, static_cast<size_t>(length));
  // Scrambled in the copy, so a stored package goes out correctly every time.
  if (m_scramble) scramble_package(reinterpret_cast<ZephPackage::Header*>(m_send_copy));
  int sent = 0;
  while (sent < length) {
    const int result = m_socket.send(m_send_copy + sent, length - sent);
    if (result > 0) {
      sent += result;
    } else if (result < 0 && BaseSocket::is_would_block(BaseSocket::last_error())) {
      m_socket.wait_writable(0, kReadWaitMs);
    } else {
      drop_connection();
      return -1;
    }
  }
  return 0;
}

bool FensApiSession::poll() {
  if (!connected()) return false;
  bool work = false;
  for (int cycle = 0; cycle < kReadCycles; ++cycle) {
    // The first cycle waits a little for data, so that a session waiting for
    // its answer does not spin; the later ones only take what is there.
    const int ready = m_socket.wait_readable(0, cycle == 0 ? kReadWaitMs : 0);
    if (ready == 0) return work;
    if (ready < 0) {
      drop_connection();
      return true;
    }
    const int result = m_socket.recv(m_buffer + m_received, kReceiveBufferSize - m_received);
    if (result < 1) {
      if (result < 0 && BaseSocket::is_would_block(BaseSocket::last_error())) return work;
      drop_connection();  // closed by the server, or a receive error
      return true;
    }
    work = true;
    m_received += result;
    if (!handle_packages()) return true;
  }
  return true;
}

bool FensApiSession::handle_packages() {
  while (m_received >= ZephPackage::kHeaderSize) {
    auto* package = reinterpret_cast<ZephPackage::Header*>(m_buffer);
    // Rejected as soon as the header is in: such a package is never waited for.
    if (package->body_length > ZephPackage::kMaxWireBody) {
      drop_connection();
      return false;
    }
    const int size = ZephPackage::kHeaderSize + package->body_length;
    if (m_received < size) break;
    if (m_scramble) unscramble_package(package);
    if (package->body_length == 0) {
      if (package->flow_id == kControlFlow && package->sequence_no == 0) {
        // heartbeat
      } else if (package->flow_id == kDialogueFlow) {
        if (send(m_login, m_login_size) != 0) return false;  // the prompt
      } else {
        drop_connection();
        return false;
      }
    } else if (package->sequence_no != 1) {
      drop_connection();
      return false;
    } else if (!m_done) {
      if (!handle_answer(package)) return false;
    }
    // Consumed (a later answer is not handed over again).
    std::memmove(m_buffer, m_buffer + size, static_cast<size_t>(m_received - size));
    m_received -= size;
  }
  return true;
}

bool FensApiSession::handle_answer(ZephPackage::Header* package) {
  void* param = nullptr;
  const char* fault = take_answer(package, param);
  if (fault != nullptr) {
    m_malformed_answers.fetch_add(1, std::memory_order_relaxed);
    {
      MutexGuard guard(m_address_mutex);
      std::fprintf(stderr, "name server %s:%d: answer dropped: %s\n", m_host, m_port, fault);
    }
    drop_connection();
    return false;
  }
  m_done.store(true, std::memory_order_release);
  post(FENS_EVENT_ANSWER, param);
  post(FENS_EVENT_FINISHED, nullptr);
  return true;
}

const char* FensApiSession::take_answer(const ZephPackage::Header* package, void*& param) {
  if (const char* fault = check_answer_for_owner(package)) return fault;
  // The API reactor gets a copy of the answer's node that lives as long as the
  // session, so the session never waits for that reactor (which may already
  // have stopped for good).
  const auto* node = reinterpret_cast<const ZephNode::Header*>(reinterpret_cast<const char*>(package) + ZephPackage::kHeaderSize);
  const int length = zeph_node_text_length(node);  // checked: a NUL lies inside the node
  m_answer.node = *node;
  m_answer.node.length = static_cast<uint16_t>(length + 1);
  m_answer.node.mem_length = m_answer.node.length;
  zeph_copy_node_text(m_answer.text, sizeof m_answer.text, node);
  param = &m_answer;
  return nullptr;
}

const char* FensApiSession::check_answer(const ZephPackage::Header* package) {
  const int body = package->body_length;
  if (body < ZephNode::kHeaderSize + 1) return "body shorter than a node with an address";
  ZephFault fault;
  const ZephNode::Header* node =
      zeph_first_node(reinterpret_cast<const char*>(package) + ZephPackage::kHeaderSize, static_cast<size_t>(body), fault);
  if (fault == ZephFault::Pointer) return "reference node";
  if (node == nullptr) return "node longer than the body";
  const int length = zeph_node_text_length(node);
  if (length < 0) return "address text without NUL inside the node";
  if (length > kMaxAnswerText) return "address text too long";
  if (!is_address_list(zeph_node_data(node))) return "not an address";
  return nullptr;
}

const char* FensApiSession::check_answer_for_owner(const ZephPackage::Header* package) const {
  if (const char* fault = check_answer(package)) return fault;
  if (m_answer_check == nullptr) return nullptr;
  const auto* node = reinterpret_cast<const ZephNode::Header*>(reinterpret_cast<const char*>(package) + ZephPackage::kHeaderSize);
  return m_answer_check(zeph_node_data(node)) ? nullptr : "no address the API can use";
}

bool FensApiSession::is_address_list(const char* text) {
  if (text == nullptr) return false;
  const size_t length = strnlen(text, kMaxAnswerText + 1);
  if (length > static_cast<size_t>(kMaxAnswerText)) return false;
  char work[kMaxAnswerText + 1];
  std::memcpy(work, text, length + 1);
  int tokens = 0;
  char* rest = work;
  while (rest != nullptr) {
    char* comma = std::strchr(rest, ',');
    if (comma != nullptr) *comma = '\0';
    if (rest[0] != '\0') {
      if (!is_address(rest)) return false;
      ++tokens;
    }
    rest = comma == nullptr ? nullptr : comma + 1;
  }
  return tokens > 0;
}

}  // namespace VeloBase
