// Fuzz target: the bytes a front sends on a Zeph TCP client channel, as the
// channel receives them from a real loopback connection: data packages on the
// dialogue, private and public flows (plain or scrambled), heartbeats, and
// the front's subscription requests for the published request flow, which
// the channel answers by sending. The bytes arrive in pieces cut anywhere.
//
// Input: a 16-byte set-up, then the byte stream of the front.
//   0..3   count the private flow (2) starts at, as a login answer sets it
//   4..7   count the public flow (3) starts at
//   8..11  seed of the cuts
//   12     bit 0: send the whole stream at once; bit 1: the channel sends
//          (its subscriptions and what the front asked for) after every read
//   13..15 unused
//
// Every package kept goes on to the answer decoders, as the API object reads
// its flows.
//
// Promises checked: every package the channel keeps in a flow is a whole,
// unscrambled package of that flow, numbered on from the flow's count, with
// a root whose lengths match the body and children that fill it exactly;
// every disconnection gives a known reason; what the channel sends is whole
// packages: heartbeats, its subscriptions, and the request flow's packages as
// they stand in the flow (unscrambled), each under its own sequence number.

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "answer_checks.h"
#include "fuzz_support.h"
#include "net/tcpsocket.h"
#include "platform/socket.h"
#include "reactor/channelreactor.h"
#include "zeph/tcpzephchannel.h"
#include "zeph/tcpzephsession.h"
#include "zeph/zephflow.h"

namespace {

using namespace VeloBase;

constexpr int kHeader = 8;

// A channel reactor whose loop never runs: the fuzzer's thread serves its
// events, so that everything happens in one order for one input.
class InlineReactor : public ChannelReactor {
 public:
  InlineReactor() : ChannelReactor("fuzz", ChannelReactor::kDefaultHotPeriodUs) {}
  void serve() { dispatch_events(); }
};

class Owner : public ZephClientSession {
 public:
  Owner() : ZephClientSession(nullptr, nullptr) {}
  void on_notify(const int&, const int&, void*) override {}
  void on_connected() override { ++connected; }
  void on_disconnected(const int& reason) override {
    if (std::getenv("VELO_FUZZ_VERBOSE") != nullptr) std::fprintf(stderr, "disconnected: %d\n", reason);
    FUZZ_CHECK(reason == DISCONNECT_BY_OWNER || std::strcmp(disconnect_reason_text(reason), "unknown reason") != 0,
               "a disconnection gives a known reason");
    ++disconnected;
  }
  void on_connect_failed() override { ++failed; }
  ZephChannel* get_channel() override { return nullptr; }
  int connected = 0, disconnected = 0, failed = 0;
};

struct Loopback {
  TcpSocket listener;
  Loopback() {
    FUZZ_CHECK(listener.create() && listener.bind("127.0.0.1", 0) && listener.listen(16) == 0,
               "a loopback listener for the front");
  }
  int port() const { return listener.local_port(); }
};

bool readable(Socket socket) {
  plat::WaitItem item;
  item.socket = socket;
  item.wanted = plat::WAIT_READ;
  return plat::wait_sockets(&item, 1, 0) > 0;
}

// Reads what the channel sent and checks it: whole packages of at most 4096
// body bytes; control packages are heartbeats or subscriptions of the flows
// subscribed; data packages are, unscrambled, the request flow's packages of
// their sequence numbers, byte for byte.
class SentBytes {
 public:
  explicit SentBytes(ZephFlow* requests) {
    CachedFlow::Iterator reader(requests, nullptr, nullptr);
    while (CachedFlow::Iterator::Record* record = reader.next()) m_requests.emplace_back(record->data, record->length);
  }
  void drain(TcpSocket& front) {
    char buffer[16384];
    for (;;) {
      const int got = front.recv(buffer, sizeof buffer);
      if (got <= 0) break;
      m_bytes.insert(m_bytes.end(), buffer, buffer + got);
    }
    std::size_t at = 0;
    while (m_bytes.size() - at >= kHeader) {
      ZephPackage::Header header;
      std::memcpy(&header, m_bytes.data() + at, kHeader);
      FUZZ_CHECK(header.body_length <= ZephPackage::kMaxWireBody, "a sent package has at most 4096 body bytes");
      const std::size_t size = kHeader + header.body_length;
      if (m_bytes.size() - at < size) break;
      std::string package(m_bytes.data() + at, size);
      unscramble_package(reinterpret_cast<ZephPackage::Header*>(package.data()));
      std::memcpy(&header, package.data(), kHeader);
      if (header.body_length == 0) {
        FUZZ_CHECK((header.flow_id == 0 && header.sequence_no == 0) || (header.flow_id >= 1 && header.flow_id <= 3),
                   "a sent control package is a heartbeat or a subscription");
      } else {
        FUZZ_CHECK(header.flow_id == 1 && header.sequence_no >= 1 && header.sequence_no <= m_requests.size() &&
                       package == m_requests[header.sequence_no - 1],
                   "a sent data package is the request of its sequence number");
        ++requests_sent;
      }
      at += size;
    }
    m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(at));
  }

  int requests_sent = 0;

 private:
  std::vector<char> m_bytes;
  std::vector<std::string> m_requests;
};

// Follows one subscribed flow and checks each package the channel kept there,
// then hands it to the answer decoders as the API object does.
class FlowCheck {
 public:
  FlowCheck(ZephFlow* flow, ZIVOZUVUVERU::decode::AnswerFlow kind)
      : m_flow(flow), m_kind(kind), m_expected(static_cast<std::uint32_t>(flow->count())) {
    m_reader.reset(new CachedFlow::Iterator(flow, nullptr, nullptr));
  }
  void check() {
    // The dialogue flow starts over in a new generation after a disconnection.
    while (CachedFlow::Iterator::Record* record = next()) {
      FUZZ_CHECK(record->length >= kHeader, "a kept record holds a package header");
      ZephPackage::Header header;
      std::memcpy(&header, record->data, kHeader);
      FUZZ_CHECK(record->length == kHeader + header.body_length, "a kept record is one whole package");
      FUZZ_CHECK(header.flow_id == m_flow->m_flow_id, "a kept package is unscrambled and of its flow");
      FUZZ_CHECK(header.sequence_no == ++m_expected, "kept packages are numbered on from the flow's count");
      check_body(record->data + kHeader, header.body_length);
      velofuzz::CheckingSpi spi;
      velofuzz::CheckingHooks hooks;
      const auto* root = reinterpret_cast<const ZephNode::Header*>(record->data + kHeader);
      const auto result = ZIVOZUVUVERU::decode::dispatch_answer(m_kind, root, &spi, hooks);
      FUZZ_CHECK(result == ZIVOZUVUVERU::decode::DecodeResult::Delivered ? spi.calls <= 1 && hooks.calls <= 1
                                                                         : spi.calls == 0 && hooks.calls == 0,
                 "a kept package reaches at most one callback, and none unless delivered");
    }
  }

 private:
  CachedFlow::Iterator::Record* next() {
    for (;;) {
      if (CachedFlow::Iterator::Record* record = m_reader->next()) return record;
      auto* newer = static_cast<ZephFlow*>(m_flow->get_next());
      if (newer == nullptr) return nullptr;
      m_flow = newer;
      m_expected = static_cast<std::uint32_t>(newer->count());
      m_reader.reset(new CachedFlow::Iterator(newer, nullptr, nullptr));
    }
  }
  static void check_body(const char* body, int length) {
    FUZZ_CHECK(length >= 8, "a data package has a root node");
    ZephNode::Header root;
    std::memcpy(&root, body, sizeof root);
    FUZZ_CHECK(root.pointer == 0 && root.mem_length == root.length && root.mem_length + 8 == length,
               "the root's lengths match the body");
    int offset = 8;
    while (offset < length) {
      FUZZ_CHECK(length - offset >= 8, "a child header lies inside the body");
      ZephNode::Header child;
      std::memcpy(&child, body + offset, sizeof child);
      FUZZ_CHECK(child.pointer == 0 && child.length == child.mem_length, "a child is in place");
      offset += 8 + child.mem_length;
      FUZZ_CHECK(offset <= length, "a child lies inside the body");
    }
  }

  ZephFlow* m_flow;
  ZIVOZUVUVERU::decode::AnswerFlow m_kind;
  std::uint32_t m_expected;
  std::unique_ptr<CachedFlow::Iterator> m_reader;
};

// Writes one request into the published request flow.
void write_request(ZephFlow* flow, std::uint16_t message_id, std::uint8_t fill, std::uint16_t size) {
  ZephFlowWriter writer(flow, false);
  ZephNode* root = writer.begin(message_id);
  char* place = root->add_field(0x0400, size);
  std::memset(place, fill, size);
  writer.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static InlineReactor* reactor = new InlineReactor();
  static Loopback* loopback = new Loopback();

  velofuzz::InputReader input(data, size);
  const int private_start = input.take<std::int32_t>();
  const int public_start = input.take<std::int32_t>();
  const std::uint32_t cut_seed = input.take<std::uint32_t>();
  const std::uint8_t options = input.take<std::uint8_t>();
  input.take<std::uint8_t>();
  input.take<std::uint16_t>();
  // A flow count is never negative: the API starts its flows at 0 or more.
  if (private_start < 0 || public_start < 0) return -1;
  const bool at_once = (options & 1) != 0;
  const bool sending = (options & 2) != 0;

  Owner owner;
  // The flows outlive the channel, which refers to them.
  ZephFlow dialogue(1, FlowOptions{.first_segment_size = 16384, .later_segment_size = 8192, .start = 0, .reuse = false, .name = ""});
  ZephFlow private_flow(2, FlowOptions{.first_segment_size = 16384, .later_segment_size = 8192, .start = private_start, .reuse = true, .name = ""});
  ZephFlow public_flow(3, FlowOptions{.first_segment_size = 16384, .later_segment_size = 8192, .start = public_start, .reuse = true, .name = ""});
  ZephFlow requests(1, FlowOptions{.first_segment_size = 16384, .later_segment_size = 8192, .start = 0, .reuse = false, .name = ""});
  for (int i = 0; i < 3; ++i) write_request(&requests, 0x2001, static_cast<std::uint8_t>('a' + i), 200);

  using ZIVOZUVUVERU::decode::AnswerFlow;
  FlowCheck checks[] = {FlowCheck(&dialogue, AnswerFlow::UserResponse), FlowCheck(&private_flow, AnswerFlow::Private),
                        FlowCheck(&public_flow, AnswerFlow::Public)};
  auto* channel = new TcpZephClientChannel(reactor, &owner);
  channel->subscribe(&dialogue);
  channel->subscribe(&private_flow);
  channel->subscribe(&public_flow);
  channel->publish(&requests, nullptr, nullptr);

  TcpSocket front;
  FUZZ_CHECK(channel->connect("127.0.0.1", loopback->port()), "the channel connects to the loopback front");
  for (int i = 0; i < 1000 && !front.is_open(); ++i) {
    const Socket accepted = loopback->listener.accept();
    if (accepted != NO_SOCKET) front.attach(accepted);  // TCP_NODELAY: every piece goes out at once
  }
  FUZZ_CHECK(front.is_open(), "the front accepts the channel");
  front.set_nonblocking(true);
  reactor->serve();
  FUZZ_CHECK(owner.connected == 1, "the channel reports its connection");

  SentBytes sent(&requests);
  velofuzz::Splitter cuts(cut_seed);
  const std::uint8_t* stream = input.rest();
  std::size_t left = input.rest_size();
  while (left > 0 && channel->is_connected()) {
    std::size_t piece = left;
    if (!at_once) {
      const std::uint32_t r = cuts.next();
      piece = 1 + (r % 3 == 0 ? r % 16 : r % 6000);  // short cuts often, long ones too
      if (piece > left) piece = left;
    }
    // The loopback socket takes a piece of this size whole.
    std::size_t written = 0;
    while (written < piece) {
      const int n = front.send(stream + written, static_cast<int>(piece - written));
      FUZZ_CHECK(n > 0 || channel->is_connected(), "the front's piece goes out");
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    stream += piece;
    left -= piece;
    while (channel->is_connected() && readable(channel->get_socket())) {
      if (channel->handle_read() < 0) break;
      reactor->serve();
      for (FlowCheck& check : checks) check.check();
    }
    if (sending && channel->is_connected()) {
      channel->send_subscriptions();
      channel->handle_write();
      reactor->serve();
      sent.drain(front);
    }
  }
  for (FlowCheck& check : checks) check.check();
  if (std::getenv("VELO_FUZZ_VERBOSE") != nullptr) {
    std::fprintf(stderr, "flows hold %d, %d, %d packages; %d requests sent\n", dialogue.newest_generation()->count(),
                 private_flow.count() - private_start, public_flow.count() - public_start, sent.requests_sent);
  }
  delete channel;
  reactor->serve();
  return 0;
}
