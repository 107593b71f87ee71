#include "reactor/reactor.h"

#include "platform/spinlock.h"

namespace VeloBase {

int Handler::handle_event(Event*, void*) { return 0; }
bool Handler::poll() { return false; }
bool Handler::on_timer(Timer*) { return false; }

Reactor::Reactor(const char* name) : Thread(name) {}

Reactor::~Reactor() {
  while (Timer* timer = m_timers.head()) {
    m_timers.remove(timer);
    delete timer;
  }
  while (Handler* handler = m_handlers.head()) unlink_handler(handler);
  for (Event* event = m_sentinel.next; event != nullptr;) {
    Event* next = event->next;
    // A timer whose add was never served belongs to nobody else.
    if (event->type == EVENT_ADD_TIMER && event->target == nullptr) delete static_cast<Timer*>(event->param);
    delete event;
    event = next;
  }
  while (m_free_top != nullptr) {
    Event* next = m_free_top->next;
    delete m_free_top;
    m_free_top = next;
  }
}

// ---- event queue ----

void Reactor::lock_queue() { plat::spin_acquire(m_queue_lock, 0, 1); }

bool Reactor::refuses(Admission admission) const {
  switch (admission) {
    case Admission::always: return false;
    case Admission::while_running: return m_loop_state != LoopState::running;
    case Admission::until_ended: return m_loop_state == LoopState::ended;
  }
  return false;
}

bool Reactor::enqueue(const int& type, void* param, Semaphore* done, Handler* target, Admission admission) {
  lock_queue();
  if (refuses(admission)) {
    unlock_queue();
    return false;
  }
  Event* event = m_free_top;
  if (event != nullptr) {
    m_free_top = event->next;
  } else {
    unlock_queue();
    event = new Event;
    lock_queue();
    if (refuses(admission)) {
      event->next = m_free_top;
      m_free_top = event;
      unlock_queue();
      return false;
    }
  }
  event->type = type;
  event->target = target;
  event->param = param;
  event->done = done;
  event->next = nullptr;
  m_queue_tail->next = event;
  m_queue_tail = event;
  unlock_queue();
  wake();
  return true;
}

void Reactor::wake() {
  if (m_wake_gate.request()) m_wake_signal.post();
}

void Reactor::post_event(const int& type, void* param, Semaphore* done, Handler* target) {
  if (done == nullptr) {
    enqueue(type, param, done, target, Admission::always);
    return;
  }
  // Once the loop has ended nothing would serve the event: its poster is
  // released at once instead of waiting for ever.
  if (!enqueue(type, param, done, target, Admission::until_ended)) done->post();
}

void Reactor::post_event_sync(const int& type, void* param, Handler* target) {
  Event event;
  event.type = type;
  event.target = target;
  event.param = param;
  if (is_current_thread()) {
    handle(&event);
    return;
  }
  Semaphore done(0);
  if (enqueue(type, param, &done, target, Admission::while_running)) {
    done.wait();
    return;
  }
  // The loop is not running (not yet started, or ended): nobody else touches
  // the reactor's state, so the event is handled here. The lock keeps a loop
  // that starts meanwhile from running alongside.
  MutexGuard guard(m_after_loop);
  if (enqueue(type, param, &done, target, Admission::while_running)) {
    done.wait();
    return;
  }
  // Before the start, the events already queued come first, as they would in
  // the first pass.
  if (m_loop_state == LoopState::before_start)
    while (dispatch_events()) {
    }
  handle(&event);
}

namespace {
constexpr int kEventRunSync = 20;  // target: a RunSync
struct RunSync : Handler {
  int handle_event(Event*, void* param) override {
    (*static_cast<const std::function<void()>*>(param))();
    return 0;
  }
};
}  // namespace

void Reactor::run_sync(const std::function<void()>& work) {
  RunSync runner;
  post_event_sync(kEventRunSync, const_cast<std::function<void()>*>(&work), &runner);
}

void Reactor::open_queue() {
  MutexGuard guard(m_after_loop);
  lock_queue();
  m_loop_state = LoopState::running;
  unlock_queue();
}

void Reactor::handle(Event* event) {
  if (event->type == EVENT_DROPPED && event->target == nullptr) return;
  if (event->target != nullptr)
    event->target->handle_event(event, event->param);
  else
    handle_event(event, event->param);
}

bool Reactor::dispatch_events() {
  bool handled = false;
  Event* served = nullptr;
  int count = 0;
  for (;;) {
    lock_queue();
    if (served != nullptr) {
      served->next = m_free_top;
      m_free_top = served;
    }
    Event* event = m_sentinel.next;
    if (event == nullptr || (m_events_per_pass > 0 && count == m_events_per_pass)) {
      unlock_queue();
      return handled;
    }
    m_sentinel.next = event->next;
    if (m_queue_tail == event) m_queue_tail = &m_sentinel;
    unlock_queue();
    handled = true;
    Semaphore* done = event->done;
    handle(event);
    if (done != nullptr) done->post();
    served = event;
    ++count;
  }
}

void Reactor::close_queue() {
  MutexGuard guard(m_after_loop);
  lock_queue();
  m_loop_state = LoopState::ended;
  // Waiting callers get their events handled; the others stay queued and
  // are freed unhandled with the reactor.
  Event* waited = nullptr;
  Event** link = &m_sentinel.next;
  Event* last = &m_sentinel;
  while (*link != nullptr) {
    Event* event = *link;
    if (event->done != nullptr) {
      *link = event->next;
      event->next = waited;
      waited = event;
    } else {
      last = event;
      link = &event->next;
    }
  }
  m_queue_tail = last;
  unlock_queue();
  // Oldest first.
  Event* ordered = nullptr;
  while (waited != nullptr) {
    Event* next = waited->next;
    waited->next = ordered;
    ordered = waited;
    waited = next;
  }
  while (ordered != nullptr) {
    Event* next = ordered->next;
    Semaphore* done = ordered->done;
    handle(ordered);
    done->post();
    delete ordered;
    ordered = next;
  }
}

// ---- timers ----

Timer* Reactor::add_timer(const int& id, const int& interval_us, const bool& enabled, Handler* handler) {
  Timer* timer = new Timer;
  timer->id = id;
  timer->handler = handler;
  timer->interval_us = interval_us;
  timer->enabled.store(enabled, std::memory_order_relaxed);
  timer->due_us = current_micros() + static_cast<std::uint64_t>(static_cast<std::int64_t>(interval_us));
  post_event(EVENT_ADD_TIMER, timer);
  return timer;
}

void Reactor::remove_timer(Timer* timer) { post_event_sync(EVENT_REMOVE_TIMER, timer); }

// A removal that finds nothing in the list may concern a timer whose add
// event is still queued: the add is cancelled so that no orphan timer joins
// the list later. Only pointers are compared; nothing is read through them.
bool Reactor::cancel_pending_add(Timer* timer) {
  bool found = false;
  lock_queue();
  for (Event* event = m_sentinel.next; event != nullptr; event = event->next) {
    if (event->type == EVENT_ADD_TIMER && event->target == nullptr && event->param == timer) {
      event->type = EVENT_DROPPED;
      event->param = nullptr;
      found = true;
      break;
    }
  }
  unlock_queue();
  if (found) delete timer;
  return found;
}

void Reactor::drop_events(const void* object) {
  if (object == nullptr) return;
  lock_queue();
  for (Event* event = m_sentinel.next; event != nullptr; event = event->next) {
    // A timer's addition is not about the object (its param is the timer,
    // which the owner removes on its own).
    const bool about = event->target == nullptr && event->param == object && event->type != EVENT_ADD_TIMER;
    if (event->target == object || about) {
      event->type = EVENT_DROPPED;
      event->target = nullptr;
      event->param = nullptr;
    }
  }
  unlock_queue();
}

bool Reactor::fire_timers() {
  if (m_timers.head() == nullptr) return false;
  const std::uint64_t now = current_micros();
  bool any_due = false;
  for (Timer* timer = m_timers.head(); timer != nullptr; timer = m_timers.cursor) {
    m_timers.cursor = timer->next;
    if (timer->due_us > now) continue;
    any_due = true;
    bool keep = true;
    // Acquire: pairs with the release of an enable from another thread, so the
    // handler sees what that thread wrote before enabling.
    if (timer->enabled.load(std::memory_order_acquire)) {
      m_firing = timer;
      m_firing_removed = false;
      keep = timer->handler != nullptr ? timer->handler->on_timer(timer) : on_timer(timer);
      m_firing = nullptr;
      if (m_firing_removed) keep = false;
    }
    // A late timer fires once; its next due time counts from this pass.
    timer->due_us = now + static_cast<std::uint64_t>(static_cast<std::int64_t>(timer->interval_us));
    if (!keep) {
      m_timers.remove(timer);
      delete timer;
    }
  }
  m_timers.cursor = nullptr;
  return any_due;
}

bool Reactor::on_timer(Timer*) { return false; }

// ---- handlers ----

void Reactor::add_handler(Handler* handler) { post_event(EVENT_ADD_HANDLER, handler); }

void Reactor::remove_handler(Handler* handler) { post_event_sync(EVENT_REMOVE_HANDLER, handler); }

void Reactor::unlink_handler(Handler* handler) {
  m_handlers.remove(handler);
  handler->m_linked = false;
}

bool Reactor::poll_handlers() {
  bool work = false;
  for (Handler* handler = m_handlers.head(); handler != nullptr && !handler->suspended();
       handler = m_handlers.cursor) {
    m_handlers.cursor = handler->m_next;
    m_polling = handler;
    m_polling_removed = false;
    const bool did = handler->poll();
    m_polling = nullptr;
    if (did) {
      work = true;
    } else if (!m_polling_removed && handler->m_suspend_when_idle && handler->m_linked) {
      Event event;
      event.type = EVENT_SUSPEND_HANDLER;
      event.param = handler;
      handle_event(&event, handler);
      break;  // the idle handler went to the tail: the walk ends here
    }
  }
  m_handlers.cursor = nullptr;
  return work;
}

// ---- the reactor's own events ----

int Reactor::handle_event(Event* event, void* param) {
  switch (event->type) {
    case EVENT_ADD_TIMER:
      m_timers.push_back(static_cast<Timer*>(param));
      return 0;
    case EVENT_REMOVE_TIMER: {
      Timer* timer = static_cast<Timer*>(param);
      if (timer == nullptr) return 0;
      if (timer == m_firing) {
        // Its own on_timer removes it: freed once the call has returned.
        m_firing_removed = true;
        return 0;
      }
      for (Timer* t = m_timers.head(); t != nullptr; t = t->next) {
        if (t == timer) {
          m_timers.remove(t);
          delete t;
          return 0;
        }
      }
      cancel_pending_add(timer);
      return 0;
    }
    case EVENT_ADD_HANDLER: {
      Handler* handler = static_cast<Handler*>(param);
      if (handler != nullptr && !handler->m_linked) {
        m_handlers.push_front(handler);
        handler->m_linked = true;
      }
      return 0;
    }
    case EVENT_REMOVE_HANDLER: {
      Handler* handler = static_cast<Handler*>(param);
      if (handler != nullptr && handler->m_linked) {
        if (handler == m_polling) m_polling_removed = true;
        unlink_handler(handler);
      }
      drop_events(handler);
      return 0;
    }
    case EVENT_RESUME_HANDLER: {
      Handler* handler = static_cast<Handler*>(param);
      if (handler != nullptr && handler->m_linked) {
        m_handlers.remove(handler);
        handler->m_suspended = false;
        m_handlers.push_front(handler);
      }
      return 0;
    }
    case EVENT_SUSPEND_HANDLER: {
      Handler* handler = static_cast<Handler*>(param);
      if (handler != nullptr && handler->m_linked) {
        m_handlers.remove(handler);
        handler->m_suspended = true;
        m_handlers.push_back(handler);
      }
      return 0;
    }
    default:
      return -1;
  }
}

// ---- loop ----

int Reactor::run() {
  open_queue();
  while (running()) {
    const bool handled = dispatch_events();
    const bool due = fire_timers();
    const bool busy = handled || due;
    const bool work = poll_handlers();
    const bool idle = !busy && !work;
    count_pass(idle);
    if (idle && m_wake_gate.enter_wait()) {
      m_wake_signal.wait_for(1000);
      m_wake_gate.leave_wait();
    }
  }
  close_queue();
  return 0;
}

}  // namespace VeloBase
