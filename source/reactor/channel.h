#pragma once

#include <atomic>
#include <cstdint>

#include "reactor/basesocket.h"

namespace VeloBase {

class ChannelReactor;

// Something a channel reactor waits on: a read socket and, while it has
// something to send, a write socket. Changed only on its reactor's thread.
// A channel made without a reactor gets the one that registers it, for as
// long as it stays registered.
class Channel {
 public:
  explicit Channel(ChannelReactor* reactor = nullptr) : m_reactor(reactor) {}
  // Runs on the reactor's thread (or while its loop is not running): the
  // reactor drops the events still queued about the channel (its
  // registration, say, posted by a connect just before the owner deleted
  // it) and unlinks it when it is still registered, so that it never serves
  // a channel that is gone.
  virtual ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The read socket is readable. A negative result means the channel has
  // closed itself: its write check is skipped in that pass.
  virtual int handle_read() = 0;
  // The write socket is writable.
  virtual int handle_write() = 0;
  // The read socket; NO_SOCKET when closed.
  virtual Socket get_socket() = 0;
  // The sockets to wait on now; NO_SOCKET for none.
  virtual void get_sockets(Socket& read, Socket& write) = 0;
  virtual void set_scramble(const bool& on) { m_scramble = on ? 1 : 0; }
  virtual std::uint8_t* scramble_flag() { return &m_scramble; }
  // Called on the reactor thread right after registration.
  virtual void on_registered() {}

  // Read by other threads (a ChannelInformer) as well.
  bool suspended() const { return m_suspended.load(std::memory_order_relaxed); }
  ChannelReactor* reactor() const { return m_reactor; }
  void set_reactor(ChannelReactor* reactor) { m_reactor = reactor; }

 private:
  friend class ChannelReactor;
  Channel* m_prev = nullptr;
  Channel* m_next = nullptr;
  std::atomic<bool> m_suspended{false};
  bool m_linked = false;  // in a reactor's channel list
  bool m_reactor_lent = false;  // m_reactor was set by the registration

 protected:
  std::uint8_t m_scramble = 0;
  ChannelReactor* m_reactor = nullptr;
};

}  // namespace VeloBase
