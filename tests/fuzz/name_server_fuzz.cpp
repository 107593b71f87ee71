// Fuzz target: the bytes a name server sends to the name-server client
// (FensApiSession) over a real loopback connection: heartbeats, the prompt
// for the login, the answer carrying the front's address, and anything else,
// plain or scrambled, arriving in pieces cut anywhere. The answer then goes
// where the API object puts it: its list of fronts.
//
// Input: 4 bytes of cut seed and one option byte (bit 0: send all at once),
// then the name server's byte stream.
//
// Promises checked: an answer is handed over at most once, and only as a node
// whose text ends in NUL inside the node's length and is a list of addresses
// protocol://a.b.c.d:port; the session is finished right after it; what the
// session sends is its request and whole login packages.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "net/tcpsocket.h"
#include "orderapi/trader_addresses.h"
#include "reactor/reactor.h"
#include "zeph/fensapisession.h"

namespace {

using namespace VeloBase;

// The API object's reactor, served on the fuzzer's thread.
class InlineReactor : public Reactor {
 public:
  InlineReactor() : Reactor("fuzz") {}
  void serve() { dispatch_events(); }
};

class ApiSide : public Handler {
 public:
  int answers = 0, finished = 0, disconnected = 0;
  int handle_event(Event* event, void* param) override {
    switch (event->type) {
      case FENS_EVENT_ANSWER: {
        FUZZ_CHECK(finished == 0 && answers == 0, "one answer, before the session is finished");
        ++answers;
        const auto* node = static_cast<const ZephNode::Header*>(param);
        FUZZ_CHECK(node != nullptr, "the answer carries its node");
        const char* text = reinterpret_cast<const char*>(node) + sizeof(ZephNode::Header);
        FUZZ_CHECK(node->length >= 1 && velofuzz::ends_inside(text, node->length),
                   "the address text ends in NUL inside the node");
        FUZZ_CHECK(FensApiSession::is_address_list(text), "the answer is a list of addresses");
        // What the API object does with it.
        ZIVOZUVUVERU::AddressList fronts(ZIVOZUVUVERU::AddressList::kMaxFrontPort);
        fronts.add(text);
        // The session checks the answer as the API has it do: an answer it
        // accepts gives the API a front (never one that leaves it waiting).
        FUZZ_CHECK(fronts.count() > 0, "an answer the session accepts gives the API a front");
        for (int i = 0; i < fronts.count(); ++i) {
          FUZZ_CHECK(velofuzz::ends_inside(fronts.entry(i), ZIVOZUVUVERU::AddressList::kEntrySize),
                     "a front entry ends in NUL inside its entry");
        }
        break;
      }
      case FENS_EVENT_FINISHED:
        FUZZ_CHECK(answers == 1, "the session finishes after its answer");
        ++finished;
        break;
      case FENS_EVENT_DISCONNECTED:
        ++disconnected;
        break;
      default:
        break;
    }
    return 0;
  }
};

struct Loopback {
  TcpSocket listener;
  Loopback() {
    FUZZ_CHECK(listener.create() && listener.bind("127.0.0.1", 0) && listener.listen(16) == 0,
               "a loopback listener for the name server");
  }
};

// What the session sent: its 8-byte request, then whole login packages.
void check_sent(TcpSocket& server, std::vector<char>& bytes, int login_size) {
  char buffer[4096];
  for (;;) {
    const int got = server.recv(buffer, sizeof buffer);
    if (got <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  FUZZ_CHECK(bytes.size() >= 8, "the session sends its request first");
  std::size_t at = 8;
  while (bytes.size() - at >= static_cast<std::size_t>(login_size)) {
    ZephPackage::Header header;
    std::memcpy(&header, bytes.data() + at, sizeof header);
    FUZZ_CHECK(header.body_length + 8 == login_size && header.sequence_no == 1, "a login package");
    at += static_cast<std::size_t>(login_size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static InlineReactor* reactor = new InlineReactor();
  static Loopback* loopback = new Loopback();

  velofuzz::InputReader input(data, size);
  const std::uint32_t cut_seed = input.take<std::uint32_t>();
  const bool at_once = (input.take<std::uint8_t>() & 1) != 0;

  char record[FensApiSession::kUserInfoLength];
  std::memset(record, 0, sizeof record);
  std::memcpy(record + 2, "env", 3);
  ApiSide api;
  auto* session = new FensApiSession("127.0.0.1", loopback->listener.local_port(), static_cast<const void*>(record),
                                     reactor, &api, 0x0111);
  session->set_answer_check(&ZIVOZUVUVERU::gives_a_front);  // as the order-entry API sets it
  Timer timer;
  timer.id = FensApiSession::kConnectTimerId;
  timer.enabled = true;
  session->on_timer(&timer);  // connects and sends the request
  TcpSocket server;
  for (int i = 0; i < 1000 && !server.is_open(); ++i) {
    const Socket accepted = loopback->listener.accept();
    if (accepted != NO_SOCKET) server.attach(accepted);
  }
  FUZZ_CHECK(server.is_open(), "the name server accepts the session");
  server.set_nonblocking(true);
  reactor->serve();

  std::vector<char> sent;
  velofuzz::Splitter cuts(cut_seed);
  const std::uint8_t* stream = input.rest();
  std::size_t left = input.rest_size();
  while (left > 0 && api.disconnected == 0 && api.finished == 0) {
    std::size_t piece = left;
    if (!at_once) {
      const std::uint32_t r = cuts.next();
      piece = 1 + (r % 3 == 0 ? r % 16 : r % 6000);
      if (piece > left) piece = left;
    }
    std::size_t written = 0;
    while (written < piece) {
      const int n = server.send(stream + written, static_cast<int>(piece - written));
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    if (written < piece) break;  // the session has gone
    stream += piece;
    left -= piece;
    session->poll();
    reactor->serve();
    check_sent(server, sent, session->login_size());
  }
  delete session;
  reactor->serve();
  return 0;
}
