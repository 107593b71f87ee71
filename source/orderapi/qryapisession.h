#pragma once
// The query session of the order-entry API: a second TCP connection to the
// front's host at the trading port + 1, opened only after the trading login
// succeeded. It logs in with the 24-byte token of the trading login answer on
// every connection and counts itself logged in once that login is queued;
// from then on the query encoders may write into its request flow.
//
// Threads: the query reactor's thread owns the connection, the token and the
// address (start, stop and change_address post to it and wait) and deletes
// the session; callers' threads write queries under the mutex once logged in.

#include <atomic>
#include <cstdint>
#include <string>

#include "orderapi/userapisession.h"

namespace ZIVOZUVUVERU {

class QryApiSession : public VeloBase::ZephClientSession, public VeloBase::Handler {
 public:
  static constexpr int kFirstSegment = 2097152;
  static constexpr int kLaterSegment = 10485760;
  static constexpr std::uint16_t kLoginMessage = 0x1008;
  static constexpr int kTokenSize = 24;

  // Connects nothing until start.
  QryApiSession(VeloBase::ChannelReactor* query_reactor, const char* host, int port, bool scramble);
  ~QryApiSession() override;

  // Each posts its event to the query reactor and waits until it is handled;
  // never on the query reactor's own thread.
  void change_address(const char* host, const int& port);  // 10008: used by the next connection
  void start(const void* token);                          // 10009: token of 24 bytes
  void stop();                                            // 10010

  VeloBase::ZephFlow* response_flow() const { return m_link.response_flow.get(); }
  bool logged_in() const { return m_logged_in.load(std::memory_order_acquire) != 0; }

  // A query: -1 unless the login went out on the current connection, else
  // `encode(writer)` under the mutex.
  template <class Encode>
  int query(Encode&& encode) {
    if (!logged_in()) return -1;
    VeloBase::MutexGuard guard(m_mutex);
    return encode(*m_link.writer);
  }

  // ZephClientSession
  void on_notify(const int& type, const int& value, void* param) override;
  void on_connected() override;
  void on_disconnected(const int& reason) override;
  void on_connect_failed() override {}
  VeloBase::ZephChannel* get_channel() override { return m_link.tcp_session->get_channel(); }

  int handle_event(VeloBase::Event* event, void* param) override;

  // The address of the next connection, for any thread.
  std::string host() const;
  int port() const;

 private:
  std::atomic<std::uint8_t> m_logged_in{0};
  std::uint8_t m_connect_requested = 0;  // query reactor thread
  // Written on the query reactor's thread, read by others: under the lock,
  // never held across a connect.
  mutable VeloBase::Mutex m_address_lock;
  char m_host[64] = {};
  int m_port = 0;
  VeloBase::Mutex m_mutex;
  SessionLink m_link;
  unsigned char m_token[kTokenSize] = {};
};

}  // namespace ZIVOZUVUVERU
