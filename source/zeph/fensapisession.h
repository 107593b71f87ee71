#pragma once
// Name-server client. FensApiSession connects to one name server, sends the
// request control package, answers the server's prompt with the scrambled
// login package that carries the user's 124-byte name-server record, and hands
// the front address of the answer to the API object's handler, on the API
// object's reactor. The exchange runs on a plain reactor of the session's own.
//
// Threads: the session's own reactor thread owns the connection and the
// exchange; the owner's thread (the API thread) starts, stops and deletes the
// session and may change its address (under a lock); the answer reaches the
// owner as a posted event carrying a copy the session keeps.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/tcpsocket.h"
#include "reactor/reactor.h"
#include "reactor/thread.h"
#include "zeph/zephcodec.h"
#include "zeph/zephpackage.h"

namespace VeloBase {

// Events posted to the API object's handler (types of Reactor::post_event).
enum FensEvent : int {
  FENS_EVENT_DISCONNECTED = 10199,    // an open connection was lost; param null
  FENS_EVENT_CONNECT_FAILED = 10299,  // a connection attempt failed; param null
  // The answer: param is a node header whose data (behind its 8 bytes) is the
  // front address text, NUL-terminated, at most 1023 characters, checked to be
  // a list of addresses. It is the session's copy and stays valid until the
  // session is deleted; the event carries no done semaphore and the session
  // never waits for it, so the API reactor may handle it at any later time,
  // or never (after it stopped).
  FENS_EVENT_ANSWER = 10300,
  FENS_EVENT_FINISHED = 10301,        // the session may be deleted; param null
};

class FensApiSession : public Handler {
 public:
  // The name-server user record (ZephFensUserInfoField, field 0x116E):
  // FensVer short at 0, FensEnvID char[13] at 2, FensNodeID char[11] at 15,
  // FensUserID char[16] at 26, UserID char[16] at 42, ClientInfo char[65] at
  // 58, one byte of padding. The modules' CVeloZephFensUserInfoField has this
  // layout and is copied whole.
  static constexpr uint16_t kUserInfoFieldId = 0x116E;
  static constexpr int kUserInfoLength = 124;
  static constexpr uint16_t kLoginFensVer = 1;

  static constexpr int kConnectTimerId = 1;
  static constexpr int kConnectIntervalUs = 1000000;
  static constexpr int kMaxHostLength = 63;
  static constexpr int kReceiveBufferSize = 20480;
  static constexpr int kLoginBufferSize = 512;
  static constexpr int kReadCycles = 8;
  // While connected, a pass waits this long for the answer instead of
  // spinning on a zero time-out.
  static constexpr int kReadWaitMs = 1;
  // The answer's address text (the API copies at most this many characters).
  static constexpr int kMaxAnswerText = 1023;

  // host: dotted IPv4 address of the name server (a longer text than 63
  // characters, or null, leaves the host empty: every attempt then fails);
  // user_info: kUserInfoLength bytes (null: all zero), copied into the login
  // package at once and not read again; the events go to api_handler on
  // api_reactor. Starts nothing.
  FensApiSession(const char* host, int port, const void* user_info, Reactor* api_reactor,
                 Handler* api_handler, const uint16_t& login_message_id);
  // The same with a module's record type, which must be the 124-byte record.
  template <class Record>
  FensApiSession(const char* host, int port, const Record* user_info, Reactor* api_reactor,
                 Handler* api_handler, const uint16_t& login_message_id)
      : FensApiSession(host, port, static_cast<const void*>(user_info), api_reactor, api_handler,
                       login_message_id) {
    static_assert(sizeof(Record) == kUserInfoLength, "the name-server record has 124 bytes");
  }
  // Stops the session (see stop).
  ~FensApiSession() override;
  FensApiSession(const FensApiSession&) = delete;
  FensApiSession& operator=(const FensApiSession&) = delete;

  // What the session's owner can use of an answer's address text (already a
  // well-formed list): an answer it cannot use counts as malformed, so the
  // session does not finish with it but tries again.
  using AnswerCheck = bool (*)(const char* text);
  // Set before start.
  void set_answer_check(AnswerCheck check) { m_answer_check = check; }

  // Adds the connect timer (first attempt one second from now) and the
  // session as polled handler to its reactor and starts the reactor's thread.
  bool start();
  // Changes the address of the next attempt; any thread. False, changing
  // nothing, for a null host or one longer than 63 characters.
  bool set_address(const char* host, int port);
  // Removes the timer and the handler, closes the connection, stops and joins
  // the reactor's thread. Not on the session's own thread. Safe to call twice.
  void stop();
  // Waits until the reactor's thread has ended.
  void join();

  // Connection attempt (the connect timer); always keeps the timer.
  bool on_timer(Timer* timer) override;
  // Receiving: up to 8 read cycles; true when something was read.
  bool poll() override;
  // Sends one package (length = 8 + its body_length, at most the login
  // buffer's size) scrambled; the caller's bytes stay unchanged. 0, or -1
  // after dropping the connection (or without one).
  virtual int send(const char* data, int length);

  // The login package as built (unscrambled) and its size (148).
  const char* login_package() const { return m_login; }
  int login_size() const { return m_login_size; }
  bool answered() const { return m_done.load(std::memory_order_acquire); }
  // Answers dropped because they were malformed (session thread's count).
  int malformed_answers() const { return m_malformed_answers.load(std::memory_order_relaxed); }

  // Checks an answer package (unscrambled, complete, body_length >= 1) before
  // anything of it is used: a node header within the body, the node's length
  // within the body, a NUL inside the node's data, a text of at most 1023
  // characters that is a comma-separated list of addresses
  // protocol://a.b.c.d:port (port 1 to 65535). Returns null when it is sound,
  // otherwise what is wrong.
  static const char* check_answer(const ZephPackage::Header* package);
  // The same, then the owner's answer check.
  const char* check_answer_for_owner(const ZephPackage::Header* package) const;
  // True when text is a well-formed front address list (as above).
  static bool is_address_list(const char* text);

 protected:
  // A variant of the exchange: the login carries a user record of user_info_length bytes as
  // given (no version written into it), and with scramble false nothing is scrambled either
  // way. The answer is taken by take_answer.
  FensApiSession(const char* host, int port, const void* user_info, int user_info_length, bool scramble,
                 Reactor* api_reactor, Handler* api_handler, const uint16_t& login_message_id);
  // Checks a complete answer package (body_length >= 1) and keeps what the owner needs of it
  // in memory that lives as long as the session; param becomes the answer event's parameter.
  // Returns null when the answer is taken, otherwise what is wrong with it (the connection is
  // then dropped and tried again).
  virtual const char* take_answer(const ZephPackage::Header* package, void*& param);

  // Closes the connection: reports FENS_EVENT_DISCONNECTED and, unless the
  // answer has been handed over, enables the connect timer again. Session
  // thread; nothing without a connection.
  void drop_connection();

 private:
  struct AnswerCopy {
    ZephNode::Header node;
    char text[kMaxAnswerText + 1];
  };

  bool connected() const { return m_socket.is_open(); }
  bool open_socket(const char* host, int port);
  int send_control(uint16_t flow_id, uint32_t sequence_no);
  // Handles the complete packages at the buffer's start; false when the
  // connection was dropped.
  bool handle_packages();
  // false when the connection was dropped.
  bool handle_answer(ZephPackage::Header* package);
  void post(int type, void* param);
  void close_socket();

  Reactor m_reactor;
  Timer* m_timer = nullptr;
  char m_host[kMaxHostLength + 1] = {};
  int m_port = 0;
  TcpSocket m_socket;
  char m_buffer[kReceiveBufferSize];
  int m_received = 0;
  Reactor* m_api_reactor;
  Handler* m_api_handler;
  ZephPackage::Header m_request = {};
  char m_login[kLoginBufferSize];
  int m_login_size = 0;
  std::atomic<bool> m_done{false};
  Mutex m_address_mutex;
  bool m_started = false;
  bool m_stopped = false;
  std::atomic<int> m_malformed_answers{0};
  AnswerCheck m_answer_check = nullptr;
  bool m_scramble = true;
  AnswerCopy m_answer = {};
  char m_send_copy[kLoginBufferSize];
};

// What an API object does with its name-server session's events (FENS_EVENT_...), over
// its address lists `servers` and `fronts` (a list has count(), next(endpoint) and
// add(text), and reads at most kMaxText characters of a text):
//   CONNECT_FAILED  the session tries the next name server, where there is another;
//   ANSWER          the address text behind the node header the event carries, bounded by
//                   the node's length, joins `fronts`;
//   FINISHED        the session is deleted.
// True where an answer was taken.
template <class Endpoint, class List>
bool on_name_server_event(int type, const void* param, List& servers, List& fronts,
                          std::unique_ptr<FensApiSession>& session) {
  if (type == FENS_EVENT_CONNECT_FAILED) {
    Endpoint server;
    if (servers.count() > 1 && session != nullptr && servers.next(server))
      session->set_address(server.host, server.port);
  } else if (type == FENS_EVENT_ANSWER) {
    const auto* node = static_cast<const ZephNode::Header*>(param);
    if (node == nullptr) return false;
    char text[List::kMaxText + 1];
    zeph_copy_node_text(text, sizeof text, node);
    fronts.add(text);
    return true;
  } else if (type == FENS_EVENT_FINISHED) {
    session.reset();
  }
  return false;
}

}  // namespace VeloBase
