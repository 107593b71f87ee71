#pragma once
// A reactor that also waits for socket readiness: besides events, timers and
// polled handlers it serves the channels registered with it, reads before
// writes, and can be woken out of its wait by other threads.
//
// Its socket wait sleeps only when the reactor is idle: outside the hot period
// that follows every pass with activity, and never right after a pass whose
// handlers did work. A poll reads a bounded number of packages per flow, and
// callbacks slower than the hot period would otherwise outlive the deadline
// the previous pass set and let the wait sleep with packages still queued.

#include <atomic>
#include <cstdint>

#include "reactor/channel.h"
#include "reactor/inform.h"
#include "reactor/reactor.h"

namespace VeloBase {

// Event types of the channel reactor (param: the Channel).
enum ChannelEventType : int {
  EVENT_REGISTER_CHANNEL = 7,
  EVENT_UNREGISTER_CHANNEL = 8,
  EVENT_RESUME_CHANNEL = 9,
  EVENT_SUSPEND_CHANNEL = 10,
};

// The reactor's own wake-up channel. Always registered suspended, so it sits
// behind the active channels. Another thread's wake request writes a signal
// only while the reactor waits idle (or is entering that wait), once per
// wait: a reactor that is running or spinning through its hot period costs
// the requester no system call, and no request is lost.
class InformChannel : public Channel {
 public:
  explicit InformChannel(ChannelReactor* reactor);
  ~InformChannel() override;

  int handle_read() override;   // clears the pending signal
  int handle_write() override;  // the wake-up request
  Socket get_socket() override { return m_wake; }
  void get_sockets(Socket& read, Socket& write) override {
    read = m_wake;
    write = NO_SOCKET;
  }

  // Diagnostics: signals written, and reads that cleared them.
  std::uint64_t signals_written() const { return m_signals.load(std::memory_order_relaxed); }
  std::uint64_t drains() const { return m_drains.load(std::memory_order_relaxed); }

 private:
  Socket m_wake;
  std::atomic<std::uint64_t> m_signals{0};
  std::atomic<std::uint64_t> m_drains{0};
};

class ChannelReactor : public Reactor, public Inform {
 public:
  static constexpr int kMaxSocketsPerSet = 64;
  static constexpr int kDefaultHotPeriodUs = 150;  // what the API objects use
  static constexpr std::int64_t kIdleWaitUs = 1000;

  ChannelReactor(const char* name, const int& hot_period_us);
  // Unlinks the channels still registered (they are not freed, and no longer
  // name this reactor). Owners stop and join the thread first.
  ~ChannelReactor() override;

  // Posts event 7; any thread; returns at once.
  void register_channel(Channel* channel);
  // Synchronous event 8.
  void unregister_channel(Channel* channel);
  // For a channel that goes away (its destructor): drops the queued events
  // about it and unlinks it when it is still registered. On the reactor's
  // thread, or while the loop is not running.
  void forget_channel(Channel* channel);

  // Work is pending. From another thread with wake set: a wake-up request
  // (the hot deadline is not changed). Otherwise: the hot period restarts.
  void notify(const bool& wake) override;
  // The wake-up request: a signal on the wake-up channel when the reactor
  // waits idle.
  void wake() override;

  int handle_event(Event* event, void* param) override;

  std::uint64_t hot_deadline() const { return m_hot_deadline.load(std::memory_order_relaxed); }
  int channel_count() const { return m_channels.count(); }
  InformChannel& inform_channel() { return m_inform; }
  // Diagnostics: pass_count() counts the passes, idle_wait_count() those
  // whose socket wait could sleep (outside the hot period).

 protected:
  int run() override;
  // Waits for the channels' sockets and serves the ready ones; true when
  // any socket was ready. The wait sleeps (up to kIdleWaitUs, until a wake-up)
  // only outside the hot period and when keep_awake is false: the pass's
  // handlers did no work.
  bool poll_channels(const bool& keep_awake);

 private:
  void unlink(Channel* channel);

  const int m_hot_period;
  std::atomic<std::uint64_t> m_hot_deadline{0};
  // Active channels first, suspended ones at the tail.
  LinkedList<Channel, &Channel::m_prev, &Channel::m_next> m_channels;
  Channel* m_serving = nullptr;         // channel whose handle_read runs now
  bool m_serving_removed = false;
  InformChannel m_inform;
  bool m_last_wait_slept = false;
  plat::WaitItem m_wait_items[2 * kMaxSocketsPerSet];  // poll_channels' list, on this thread only
};

// Lets a flow wake the reactor that serves one channel: resumes the channel
// when it is suspended, then notifies the reactor.
class ChannelInformer : public Inform {
 public:
  ChannelInformer(ChannelReactor* reactor, Channel* channel) : m_reactor(reactor), m_channel(channel) {}
  void notify(const bool& wake) override;

 private:
  ChannelReactor* m_reactor;
  Channel* m_channel;
};

}  // namespace VeloBase
