#pragma once
// The level-1 API's TCP session to a derive server: rapid ten-level data and funds-flow data.
// It connects only after a successful market-data login and is disconnected, forgetting its
// subscriptions, when the market-data connection is lost. It keeps the subscribed codes
// itself (one key map for rapid data, one for funds flow) and subscribes them all again,
// after an all-zero login, on every connection. Each subscription is answered locally; the
// server's own answers are read and dropped, its rapid (0xA004) and funds-flow (0xA009)
// pushes are copied into the local flow that the API reactor reads.
//
// Threads: the derive reactor's thread runs the connection, the events (10099-10103, 10116,
// 10117), the poll of the receive flow and the destructor; callers' threads run the four
// subscriptions under the session mutex, which also guards the key maps and the request
// writer; the API reactor's thread calls connect_sync/disconnect_sync/reconnect_sync, which
// wait for the derive reactor.

#include <atomic>
#include <cstdint>
#include <memory>

#include "datastruct/map.h"
#include "level1api/lev1_sessions.h"
#include "reactor/channelreactor.h"
#include "zeph/tcpzephsession.h"

namespace VELOLEV1API {

class DeriveSession : public DeriveTcpSession, public VeloBase::ZephClientSession, public VeloBase::Handler {
 public:
  static constexpr int kSegmentSize = 10485760;
  static constexpr int kLocalFlowId = 16;
  static constexpr int kCodesPerPackage = 30;
  static constexpr int kMaxPackagesPerPoll = 100;
  static constexpr int kKeySize = 64;

  // Builds the flows and the TCP session on the derive reactor; does not connect.
  DeriveSession(VeloBase::ChannelReactor* derive_reactor, const char* host, int port,
                VeloBase::ChannelReactor* api_reactor, VeloBase::Handler* api_handler);
  // On the derive reactor's thread (or while it does not run).
  ~DeriveSession() override;

  VeloBase::ZephFlow* flow() override { return m_local_flow.get(); }
  VeloBase::ZephFlow* request_flow() const { return m_request_flow.get(); }

  // The four subscriptions by their request message (0xA000, 0xA002, 0xA005, 0xA007):
  // 0; -1 for a null code array (or another message); -2 for a null code met while sending;
  // -3 for one met while keeping. Only a call that returns 0 is answered.
  int codes(std::uint16_t message_id, char* codes[], int count, char exchange) override;

  void connect_sync() override;
  void disconnect_sync() override;
  void reconnect_sync(const char* host, int port) override;

  // ZephClientSession: the TCP session's events, on the derive reactor's thread.
  void on_notify(const int& type, const int& value, void* param) override;
  void on_connected() override;
  void on_disconnected(const int& reason) override;
  void on_connect_failed() override;
  VeloBase::ZephChannel* get_channel() override { return m_tcp_session->get_channel(); }

  // Handler: the events above, and the poll of the receive flow.
  int handle_event(VeloBase::Event* event, void* param) override;
  bool poll() override;

  // For tests and diagnostics.
  bool connected() const { return m_connected.load(std::memory_order_acquire); }
  int kept_rapid() const { return m_rapid.count.load(std::memory_order_acquire); }
  int kept_funds_flow() const { return m_funds.count.load(std::memory_order_acquire); }
  VeloBase::TcpZephClientSession* tcp_session() const { return m_tcp_session.get(); }

 private:
  struct KeyMap {
    VeloBase::Map map;
    std::atomic<int> count{0};  // entries, readable from any thread
    KeyMap();
  };
  void write_local_answer(std::uint16_t answer_id);
  // Sends every kept code of `keys` under `message_id`, 30 a package.
  void resubscribe(KeyMap& keys, std::uint16_t message_id);
  void forget(KeyMap& keys);
  void keep(KeyMap& keys, char exchange, const char* code);
  void drop(KeyMap& keys, char exchange, const char* code);

  std::atomic<bool> m_connected{false};
  bool m_started = false;  // derive reactor's thread
  char m_host[64] = {};
  int m_port = 0;
  VeloBase::ChannelReactor* m_api_reactor;
  VeloBase::Handler* m_api_handler;
  VeloBase::Mutex m_mutex;
  KeyMap m_rapid;
  KeyMap m_funds;
  std::unique_ptr<VeloBase::ZephFlow> m_request_flow;
  std::unique_ptr<VeloBase::ZephFlowWriter> m_request_writer;
  std::unique_ptr<VeloBase::ZephFlow> m_receive_flow;
  std::unique_ptr<VeloBase::CachedFlow::Iterator> m_receive_reader;
  std::unique_ptr<VeloBase::ZephFlow> m_local_flow;
  std::unique_ptr<VeloBase::ZephFlowWriter> m_local_writer;
  std::unique_ptr<VeloBase::TcpZephClientSession> m_tcp_session;
};

// The factory the API object uses when derive servers are registered in derive sub mode '0'.
DeriveTcpSession* make_derive_session(VeloBase::ChannelReactor* derive_reactor, const char* host, int port,
                                      VeloBase::ChannelReactor* api_reactor, VeloBase::Handler* api_handler);

}  // namespace VELOLEV1API
