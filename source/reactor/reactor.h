#pragma once
// A reactor: a thread that serves, in every pass, the events posted to its
// queue, then the timers that came due, then the handlers it polls, and
// waits when a pass found nothing to do: until another thread gives it work
// (an event posted, a wake-up request) or 1 ms has passed. An object that
// belongs to a reactor is changed only on that reactor's thread; other
// threads post events.

#include <atomic>
#include <cstdint>
#include <functional>

#include "reactor/linkedlist.h"
#include "reactor/thread.h"
#include "reactor/wakegate.h"

namespace VeloBase {

class Handler;

// Event types of the reactor itself; 7 to 10 belong to the channel reactor,
// 10000 and above to the API objects.
enum ReactorEventType : int {
  EVENT_DROPPED = 0,  // an event whose object went away: served as nothing
  EVENT_ADD_TIMER = 1,
  EVENT_REMOVE_TIMER = 2,
  EVENT_ADD_HANDLER = 3,
  EVENT_REMOVE_HANDLER = 4,
  EVENT_RESUME_HANDLER = 5,
  EVENT_SUSPEND_HANDLER = 6,
};

// One posted event (a queue node).
struct Event {
  int type = 0;
  Handler* target = nullptr;  // null: the reactor's own handle_event
  void* param = nullptr;
  Semaphore* done = nullptr;  // posted once after the event has been handled
  Event* next = nullptr;
};

struct Timer {
  int id = 0;                 // chosen by the owner
  Handler* handler = nullptr; // null: the reactor's own on_timer
  int interval_us = 0;
  // Set by the owner from any thread; a disabled timer still comes due and
  // is rescheduled, but nothing is called.
  std::atomic<bool> enabled{false};
  std::uint64_t due_us = 0;   // on the current_micros clock
  Timer* prev = nullptr;
  Timer* next = nullptr;
};

// What a reactor drives.
class Handler {
 public:
  virtual ~Handler() = default;
  // Receives the events posted with this handler as target.
  virtual int handle_event(Event* event, void* param);
  // Polled once per pass while active; true when work was done.
  virtual bool poll();
  // A timer of this handler came due; false removes and frees the timer.
  virtual bool on_timer(Timer* timer);

  // Readable from any thread; changed on the reactor's thread only.
  bool suspended() const { return m_suspended.load(std::memory_order_relaxed); }
  bool suspend_when_idle() const { return m_suspend_when_idle; }
  // A handler that suspends itself when idle is moved behind the active ones
  // after a poll without work, until an event 5 resumes it.
  void set_suspend_when_idle(const bool& on) { m_suspend_when_idle = on; }

 private:
  friend class Reactor;
  Handler* m_prev = nullptr;
  Handler* m_next = nullptr;
  std::atomic<bool> m_suspended{false};
  bool m_suspend_when_idle = false;
  bool m_linked = false;  // in a reactor's polled list
};

class Reactor : public Thread {
 public:
  explicit Reactor(const char* name = nullptr);
  // Frees every timer and every queued or recycled event (queued events are
  // not handled). Owners stop and join the thread first.
  ~Reactor() override;

  // Appends one event; any thread; returns at once. An event with a done
  // semaphore posted after the loop has ended is not handled, and the
  // semaphore is posted at once.
  void post_event(const int& type, void* param, Semaphore* done = nullptr, Handler* target = nullptr);
  // Handles the event before returning: directly when called on the reactor's
  // own thread (or while its loop is not running: before the start or after
  // the end), otherwise by posting it with a semaphore and waiting for it.
  void post_event_sync(const int& type, void* param, Handler* target = nullptr);
  // Runs `work` the way post_event_sync handles an event: on the reactor's
  // thread (or here while its loop is not running), and waits for it. For
  // state the reactor's thread owns, such as an object it must delete.
  void run_sync(const std::function<void()>& work);

  // Creates a timer due interval_us from now; it takes part once the reactor
  // has handled its event 1. Any thread.
  Timer* add_timer(const int& id, const int& interval_us, const bool& enabled, Handler* handler);
  // Synchronous. Removing a timer whose add is still queued cancels the add;
  // removing one that is gone does nothing.
  void remove_timer(Timer* timer);
  void add_handler(Handler* handler);  // asynchronous
  // Synchronous; the handler is not freed, but the events still queued that
  // name it (its addition, resume or suspension, those posted to it as
  // target) are dropped: once this has returned, the owner may free it.
  void remove_handler(Handler* handler);

  // The queued events that name `object` (posted to it as target, or the
  // reactor's own events about it: a handler's, a channel's) are dropped:
  // served as nothing, a poster that waits still released. For an object
  // about to be freed, on the reactor's thread or while its loop is not
  // running: the reactor then never reaches it through its queue.
  void drop_events(const void* object);

  // The reactor's own events (types 1 to 6); -1 for other types.
  virtual int handle_event(Event* event, void* param);
  // Timers without a handler; false removes the timer.
  virtual bool on_timer(Timer* timer);

  // Work is pending for the reactor (a flow it reads gained a package, say):
  // wakes it when it waits idle; nothing when it runs. Any thread.
  virtual void wake();
  // Whether a wake-up request must signal the reactor's idle wait.
  WakeGate& wake_gate() { return m_wake_gate; }
  // How many queued events one pass of the loop handles before it runs the
  // timers and polls: 0 (the default) empties the queue, events posted
  // meanwhile included. The level-2 module's reactors take 8 a pass. Set
  // before the start.
  void set_events_per_pass(int count) { m_events_per_pass = count > 0 ? count : 0; }
  int events_per_pass() const { return m_events_per_pass; }

  // Readable from any thread (diagnostics).
  int timer_count() const { return m_timers.count(); }
  int handler_count() const { return m_handlers.count(); }
  // Loop statistics (for tests and diagnostics): passes made, and passes
  // that ended in the idle wait.
  std::uint64_t pass_count() const { return m_passes.load(std::memory_order_relaxed); }
  std::uint64_t idle_wait_count() const { return m_idle_waits.load(std::memory_order_relaxed); }

 protected:
  int run() override;

  // Serves the queue until it is empty, including events posted meanwhile,
  // or until events_per_pass() events were handled; true when at least one
  // event was handled. The order of events is kept.
  bool dispatch_events();
  // Fires the due timers in the order they were added; true when any was due.
  bool fire_timers();
  // Polls the active handlers from the head; true when a poll did work.
  bool poll_handlers();

  void count_pass(bool idle_wait) {
    m_passes.store(m_passes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (idle_wait) m_idle_waits.store(m_idle_waits.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  // Called by run before its loop: synchronous events from other threads are
  // queued from then on (before, they are handled on the caller's thread).
  void open_queue();
  // Called by run once its loop has ended: from then on synchronous events
  // are handled on the caller's thread again; events still queued with a done
  // semaphore are handled now, so that no caller waits for ever.
  void close_queue();

 private:
  void lock_queue();
  void unlock_queue() { m_queue_lock.store(0, std::memory_order_release); }
  // When an event is taken into the queue (under the queue lock).
  enum class Admission { always, while_running, until_ended };
  bool refuses(Admission admission) const;
  // False when the admission refuses it.
  bool enqueue(const int& type, void* param, Semaphore* done, Handler* target, Admission admission);
  void handle(Event* event);
  bool cancel_pending_add(Timer* timer);

  void unlink_handler(Handler* handler);

  // Event queue: the free stack shares the queue's lock.
  std::atomic<std::uint32_t> m_queue_lock{0};
  Event m_sentinel;  // the first queued event is its next
  Event* m_queue_tail = &m_sentinel;
  Event* m_free_top = nullptr;
  enum class LoopState { before_start, running, ended };
  LoopState m_loop_state = LoopState::before_start;  // under the queue lock

  LinkedList<Timer, &Timer::prev, &Timer::next> m_timers;  // in the order they were added
  Timer* m_firing = nullptr;        // timer whose on_timer runs now
  bool m_firing_removed = false;

  // Active handlers first, suspended ones at the tail.
  LinkedList<Handler, &Handler::m_prev, &Handler::m_next> m_handlers;
  Handler* m_polling = nullptr;      // handler whose poll runs now
  bool m_polling_removed = false;

  // Held while the reactor's state is changed off its thread, outside the loop.
  Mutex m_after_loop;
  WakeGate m_wake_gate;
  Semaphore m_wake_signal{0};  // ends an idle wait early (the plain reactor's)
  int m_events_per_pass = 0;
  std::atomic<std::uint64_t> m_passes{0};
  std::atomic<std::uint64_t> m_idle_waits{0};
};

}  // namespace VeloBase
