#pragma once
// The level-2 UDP unicast feed of one front. The session binds a UDP socket to a port the
// system chooses, accepts datagrams only from the front's address and port, and hands their
// records to the API object's pushes. After each successful login the API object registers the
// session id: the 10-byte registration goes to the feed at once and again every 2 seconds until
// the feed acknowledges that registration (each new registration waits for its own
// acknowledgement; an id of 0 or below is sent once).
//
// Threads: reception and the resend timer run on the reactor the session is given; the
// registration comes from the TCP session's thread, guarded by a mutex. Construction and
// deletion happen outside that reactor's thread; the reactor must be running.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/socket.h"
#include "reactor/reactor.h"
#include "udpsession/udpmdpacket.h"

namespace VELOLEV2API {

class CVeloZephLev2MdApiImpl;

// Where a feed's records go (the API object's pushes): every datagram from the peer but the
// acknowledgement, as received; the sink reads its records.
class Lev2FeedSink {
 public:
  virtual ~Lev2FeedSink() = default;
  virtual void FeedDatagram(const std::uint8_t* data, std::size_t length) = 0;
};

class MDUDPSession : public VeloBase::Handler {
 public:
  static constexpr int kReceiveBufferSize = 1500;
  static constexpr int kSocketBufferSize = 1048576;
  static constexpr int kReadCycles = 8;
  static constexpr int kResendTimerId = 1;
  static constexpr int kResendIntervalUs = 2000000;
  static constexpr int kReadWaitUs = 1000;
  static constexpr int kSendAttempts = 4;

  // peer_host: dotted IPv4 address of the front; a host that is not one leaves the session
  // without a peer (it receives nothing and sends nothing).
  MDUDPSession(Lev2FeedSink* sink, VeloBase::Reactor* reactor, const char* peer_host, int peer_port);
  ~MDUDPSession() override;
  MDUDPSession(const MDUDPSession&) = delete;
  MDUDPSession& operator=(const MDUDPSession&) = delete;

  // Builds and sends the registration of session_id; the result of send.
  int register_session(int session_id);
  // One datagram to the peer; 0, or -1 without socket or peer or when the send keeps failing.
  int send(const void* data, int length);

  bool poll() override;
  bool on_timer(VeloBase::Timer* timer) override;
  // A datagram from the peer (the caller has checked the sender).
  void on_datagram(const std::uint8_t* data, int length);

  // For tests.
  int local_port() const;
  bool acknowledged() const { return m_acknowledged.load(); }
  int session_id() const;

 private:
  int send_locked(const void* data, int length);

  Lev2FeedSink* m_sink;
  VeloBase::Reactor* m_reactor;
  VeloBase::plat::SocketHandle m_socket = VeloBase::plat::kNoSocket;
  bool m_has_peer = false;
  VeloBase::plat::Ipv4Endpoint m_peer{};
  mutable std::mutex m_registration_mutex;  // the packet, the id and sends
  UDPMDPacket m_registration;
  int m_session_id = -1;
  std::atomic<bool> m_acknowledged{false};
  VeloBase::Timer* m_timer = nullptr;
  std::uint8_t m_buffer[kReceiveBufferSize];
};

}  // namespace VELOLEV2API
