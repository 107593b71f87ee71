/*
 * Relays pushes from a derive server into a local flow and keeps the subscriptions that must
 * survive a reconnect. A request in codes() is sent at once when connected, recorded in a key map,
 * and answered by an event that the derive reactor turns into a local package. On each connection
 * on_connected() logs in and replays both maps before it sets m_connected. poll() moves the
 * received pushes to the local flow. m_mutex covers the maps and the request writer; the local
 * writer has no lock because only handle_event() and poll() write through it, on the reactor's
 * thread.
 */
#include "level1api/derivesession.h"

#include <cstring>

#include "level1api/lev1_dispatch.h"
#include "level1api/lev1_error_texts.h"
#include "level1api/lev1_wire_fields.h"
#include "level1api/mdapisession.h"
#include "zeph/zephcodec.h"

namespace VELOLEV1API {

using namespace VeloBase;

namespace {

constexpr std::uint16_t kLoginRequest = 0x1002;
// Equal to the login message id, but passed to add_field as the field id.
constexpr std::uint16_t kLoginField = 0x1002;
constexpr std::uint16_t kRapidSubscribe = 0xA000;
constexpr std::uint16_t kFundsSubscribe = 0xA005;
constexpr std::uint16_t kFundsPush = 0xA009;

// One row per request operation: its request message, its local answer (event and message),
// the key map it changes and how.
struct RequestRow {
  std::uint16_t request;
  int answer_event;
  std::uint16_t answer;
  // True selects m_rapid, false m_funds.
  bool rapid;
  // True adds the codes to the map, false removes them.
  bool keep;
};
// One table serves both directions: codes() looks a row up by request and posts its answer_event,
// and handle_event() finds the row again by that event. So 0xA005 changes m_funds and ends as a
// local 0xA006. Requests and events must both stay unique, because the first match wins.
constexpr RequestRow kRequests[] = {
    {0xA000, LEV1_EVENT_DERIVE_RAPID_SUB_ANSWER, 0xA001, true, true},
    {0xA002, LEV1_EVENT_DERIVE_RAPID_UNSUB_ANSWER, 0xA003, true, false},
    {0xA005, LEV1_EVENT_DERIVE_FUNDS_SUB_ANSWER, 0xA006, false, true},
    {0xA007, LEV1_EVENT_DERIVE_FUNDS_UNSUB_ANSWER, 0xA008, false, false},
};

const RequestRow* request_row(std::uint16_t request) {
  for (const RequestRow& row : kRequests)
    if (row.request == request) return &row;
  return nullptr;
}

// Null for an event that belongs to no request; handle_event() then ignores it.
const RequestRow* answer_row(int event) {
  for (const RequestRow& row : kRequests)
    if (row.answer_event == event) return &row;
  return nullptr;
}

// Zeroed first because the whole struct is later copied into a package, unused bytes included. The
// code must not be null; codes() checks that before it calls.
wire::ZephSpecificSecurityField security_leaf(char exchange, const char* code) {
  wire::ZephSpecificSecurityField leaf;
  std::memset(&leaf, 0, sizeof leaf);
  leaf.ExchangeID = exchange;
  zeph_copy_cstr(leaf.SecurityID, code);  // at most 30 characters
  return leaf;
}

// Code leaves of one request message, at most 30 a package; a leaf that does not fit the
// open package opens the next one.
class CodePackages {
 public:
  CodePackages(ZephFlowWriter& writer, std::uint16_t message_id) : m_writer(writer), m_message_id(message_id) {}
  // Closes a partly filled last package, so leaving the scope is what completes the sending.
  ~CodePackages() { finish(); }
  void add(const wire::ZephSpecificSecurityField& leaf) {
    // A package is opened only when a leaf arrives, so no leaves means no package.
    if (m_root == nullptr) m_root = m_writer.begin(m_message_id);
    char* data = m_root->add_field(kSecurityField, sizeof leaf);
    if (data == nullptr) {
      finish();
      m_root = m_writer.begin(m_message_id);
      data = m_root->add_field(kSecurityField, sizeof leaf);
    }
    if (data != nullptr) std::memcpy(data, &leaf, sizeof leaf);
    // Closing at the 30th leaf makes the next one open a new package: 65 codes go out as 30, 30
    // and 5.
    if (++m_leaves == DeriveSession::kCodesPerPackage) finish();
  }
  // Does nothing when no package is open, so the destructor may call it again after a full
  // package.
  void finish() {
    if (m_root != nullptr) m_writer.end();
    m_root = nullptr;
    m_leaves = 0;
  }

 private:
  ZephFlowWriter& m_writer;
  std::uint16_t m_message_id;
  ZephNode* m_root = nullptr;
  int m_leaves = 0;
};

FlowOptions flow_options() {
  return FlowOptions{.first_segment_size = DeriveSession::kSegmentSize,
                     .later_segment_size = DeriveSession::kSegmentSize,
                     .reuse = true};
}

}  // namespace

DeriveSession::KeyMap::KeyMap() : map(VT_STRING, kBucketHint, kKeySize, 0, 0, nullptr) {}

// The flows are declared before their writers and reader, and the TCP session last, so each is
// built after what it points to. The handler is added at the very end, when the object is
// complete.
DeriveSession::DeriveSession(ChannelReactor* derive_reactor, const char* host, int port, ChannelReactor* api_reactor,
                             Handler* api_handler)
    : ZephClientSession(derive_reactor, nullptr),
      m_port(port),
      m_api_reactor(api_reactor),
      m_api_handler(api_handler),
      m_request_flow(std::make_unique<ZephFlow>(1, flow_options())),
      m_request_writer(std::make_unique<ZephFlowWriter>(m_request_flow.get(), false)),
      m_receive_flow(std::make_unique<ZephFlow>(1, flow_options())),
      m_receive_reader(std::make_unique<CachedFlow::Iterator>(m_receive_flow.get(), nullptr, nullptr)),
      m_local_flow(std::make_unique<ZephFlow>(kLocalFlowId, flow_options())),
      m_local_writer(std::make_unique<ZephFlowWriter>(m_local_flow.get(), false)),
      m_tcp_session(std::make_unique<TcpZephClientSession>(derive_reactor, this)) {
  if (host != nullptr) zeph_copy_text(m_host, sizeof m_host, host, sizeof m_host);
  m_tcp_session->subscribe(m_receive_flow.get());
  m_tcp_session->publish(m_request_flow.get(), nullptr);
  m_reactor->add_handler(this);
}

DeriveSession::~DeriveSession() {
  // The teardown order matters: first no more events or polls, then no more connection, then each
  // reader or writer before the flow it points to.
  m_reactor->remove_handler(this);
  m_tcp_session.reset();  // disconnects with reason 0: nothing arrives after this
  m_receive_reader.reset();
  m_receive_flow.reset();
  m_request_writer.reset();
  m_request_flow.reset();
  m_local_writer.reset();
  m_local_flow.reset();
  MutexGuard guard(m_mutex);
  forget(m_rapid);
  forget(m_funds);
}

// ---------------------------------------------------------------- key maps

void DeriveSession::keep(KeyMap& keys, char exchange, const char* code) {
  char key[kKeySize];
  subscription_key(key, exchange, code, sizeof(wire::ZephSpecificSecurityField::SecurityID));
  // A code already kept leaves the map and the count unchanged, so a repeated subscription is
  // replayed once.
  if (keys.map.find(key) != nullptr) return;
  // The map holds this record as an untyped pointer; drop() or forget() must delete it.
  keys.map.insert(key, new wire::ZephSpecificSecurityField(security_leaf(exchange, code)));
  keys.count.fetch_add(1, std::memory_order_acq_rel);
}

void DeriveSession::drop(KeyMap& keys, char exchange, const char* code) {
  char key[kKeySize];
  subscription_key(key, exchange, code, sizeof(wire::ZephSpecificSecurityField::SecurityID));
  if (void* record = keys.map.remove(key)) {
    delete static_cast<wire::ZephSpecificSecurityField*>(record);
    keys.count.fetch_sub(1, std::memory_order_acq_rel);
  }
}

// Call with m_mutex held. The records are deleted before clear(), which would otherwise lose the
// last pointers to them.
void DeriveSession::forget(KeyMap& keys) {
  Map::Iterator it(&keys.map, nullptr, false);
  while (void* record = it.next()) delete static_cast<wire::ZephSpecificSecurityField*>(record);
  keys.map.clear();
  keys.count.store(0, std::memory_order_release);
}

// Call with m_mutex held, since it walks the map and uses the request writer. The last package is
// closed when packages goes out of scope.
void DeriveSession::resubscribe(KeyMap& keys, std::uint16_t message_id) {
  CodePackages packages(*m_request_writer, message_id);
  Map::Iterator it(&keys.map, nullptr, false);
  while (void* record = it.next()) packages.add(*static_cast<const wire::ZephSpecificSecurityField*>(record));
}

// ---------------------------------------------------------------- requests

int DeriveSession::codes(std::uint16_t message_id, char* codes[], int count, char exchange) {
  const RequestRow* row = request_row(message_id);
  if (row == nullptr || codes == nullptr) return -1;
  // A negative count acts as 0: nothing is sent or changed, yet the call succeeds and is answered.
  if (count < 0) count = 0;
  KeyMap& keys = row->rapid ? m_rapid : m_funds;
  // Held across sending and keeping, so on_connected() cannot replay the map between the two
  // steps.
  MutexGuard guard(m_mutex);
  if (m_connected.load(std::memory_order_acquire) && count > 0) {
    // With a null at index 65, sent is 65 - 65 % 30 = 60, so two full packages go out. With a null
    // at index 10 nothing is sent.
    int first_null = 0;
    while (first_null < count && codes[first_null] != nullptr) ++first_null;
    // Before a null code only the packages already full go out; the one being filled is dropped.
    const int sent = first_null == count ? count : first_null - first_null % kCodesPerPackage;
    {
      CodePackages packages(*m_request_writer, message_id);
      for (int i = 0; i < sent; ++i) packages.add(security_leaf(exchange, codes[i]));
    }
    // Returns before the maps are touched, so codes already sent in full packages are not
    // recorded.
    if (first_null < count) return -2;
  }
  for (int i = 0; i < count; ++i) {
    // Reached only when nothing was sent. Codes before the null stay applied: for A, null, B the
    // change for A remains, B is not reached and no answer is posted.
    if (codes[i] == nullptr) return -3;
    if (row->keep)
      keep(keys, exchange, codes[i]);
    else
      drop(keys, exchange, codes[i]);
  }
  // One local answer per call that succeeded, whatever the number of codes.
  m_reactor->post_event(row->answer_event, nullptr, nullptr, static_cast<Handler*>(this));
  return 0;
}

void DeriveSession::connect_sync() {
  m_reactor->post_event_sync(LEV1_EVENT_DERIVE_CONNECT, nullptr, static_cast<Handler*>(this));
}

void DeriveSession::disconnect_sync() {
  m_reactor->post_event_sync(LEV1_EVENT_DERIVE_DISCONNECT, nullptr, static_cast<Handler*>(this));
}

void DeriveSession::reconnect_sync(const char* host, int port) {
  Lev1Reconnect change;
  std::memset(&change, 0, sizeof change);
  if (host != nullptr) zeph_copy_text(change.host, sizeof change.host, host, sizeof change.host);
  change.port = port;
  // change lives on this stack; the synchronous post keeps it valid until the handler has read it.
  m_reactor->post_event_sync(LEV1_EVENT_DERIVE_RECONNECT, &change, static_cast<Handler*>(this));
}

// ---------------------------------------------------------------- derive reactor

void DeriveSession::write_local_answer(std::uint16_t answer_id) {
  ZephNode* root = m_local_writer->begin(answer_id);
  if (char* security = root->add_field(kSecurityField, sizeof(wire::ZephSpecificSecurityField)))
    std::memset(security, 0, sizeof(wire::ZephSpecificSecurityField));
  // The answer reports success: a zeroed info record with the text for error 0.
  if (char* data = root->add_field(kRspInfoField, sizeof(wire::ZephRspInfoField))) {
    wire::ZephRspInfoField info;
    std::memset(&info, 0, sizeof info);
    zeph_copy_cstr(info.ErrorMsg, error_text_table().lookup(0, '0'));
    std::memcpy(data, &info, sizeof info);
  }
  m_local_writer->end();
}

int DeriveSession::handle_event(Event* event, void* param) {
  switch (event->type) {
    case LEV1_EVENT_DERIVE_CONNECT:
      // A second connect while started has no effect; only a disconnect event clears m_started.
      if (!m_started) {
        m_started = true;
        m_tcp_session->connect(m_host, m_port);
      }
      break;
    case LEV1_EVENT_DERIVE_DISCONNECT:
      if (m_started) {
        m_tcp_session->disconnect(0);
        m_connected.store(false, std::memory_order_release);
        MutexGuard guard(m_mutex);
        // The next connection then starts with empty maps and replays nothing, unlike the
        // reconnect case below, which leaves the keys for on_connected() to send to the new
        // server.
        forget(m_rapid);
        forget(m_funds);
        m_started = false;
      }
      break;
    case LEV1_EVENT_DERIVE_RECONNECT:
      if (m_started && param != nullptr) {
        const auto* change = static_cast<const Lev1Reconnect*>(param);
        m_tcp_session->disconnect(0);
        m_connected.store(false, std::memory_order_release);
        m_tcp_session->connect(change->host, change->port);  // the stored server stays the first one
      }
      break;
    default:
      if (const RequestRow* row = answer_row(event->type)) write_local_answer(row->answer);
      break;
  }
  return 0;
}

void DeriveSession::on_notify(const int&, const int&, void*) {}

void DeriveSession::on_connected() {
  MutexGuard guard(m_mutex);
  // The login has to be written ahead of the replayed subscriptions, as the request flow keeps
  // this order.
  if (char* login = m_request_writer->begin(kLoginRequest)->add_field(kLoginField, sizeof(wire::ZephReqUserLoginField)))
    std::memset(login, 0, sizeof(wire::ZephReqUserLoginField));
  m_request_writer->end();
  resubscribe(m_rapid, kRapidSubscribe);
  resubscribe(m_funds, kFundsSubscribe);
  // Set last and under the mutex. A codes() call that ran earlier has its keys in the replay; one
  // that waited for the mutex sees true and sends for itself.
  m_connected.store(true, std::memory_order_release);
}

// The keys stay: calls made while disconnected only change the maps, and the next on_connected()
// sends the result.
void DeriveSession::on_disconnected(const int&) { m_connected.store(false, std::memory_order_release); }

void DeriveSession::on_connect_failed() {
  m_api_reactor->post_event(LEV1_EVENT_DERIVE_CONNECT_FAILED, nullptr, nullptr, m_api_handler);
}

// Handles at most 100 packages a call and leaves the rest for a later one. The result is true when
// anything was read, even if all of it was answers that are not passed on.
bool DeriveSession::poll() {
  int read = 0;
  for (; read < kMaxPackagesPerPoll; ++read) {
    ZephNode::Header* root = ZephFlow::read_package(*m_receive_reader);
    if (root == nullptr) break;
    // Only the pushes go on; the server's answers (login, subscriptions) stop here.
    if (root->tag == kRapidPush || root->tag == kFundsPush) m_local_writer->write_tree(root, false);
  }
  return read > 0;
}

// The caller owns the session and must delete it under the destructor's thread rule.
DeriveTcpSession* make_derive_session(ChannelReactor* derive_reactor, const char* host, int port,
                                      ChannelReactor* api_reactor, Handler* api_handler) {
  return new DeriveSession(derive_reactor, host, port, api_reactor, api_handler);
}

}  // namespace VELOLEV1API
