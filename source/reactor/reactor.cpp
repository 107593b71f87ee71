#include "reactor/reactor.h"

#include "platform/thread.h"

namespace VeloBase {

int Handler::handle_event(Event*, void*) { return 0; }
bool Handler::poll() { return false; }
bool Handler::on_timer(Timer*) { return false; }

Reactor::Reactor(const char* name) : Thread(name) {}

Reactor::~Reactor() {
  while (m_timer_head != nullptr) {
    Timer* timer = m_timer_head;
    m_timer_head = timer->next;
    delete timer;
  }
  while (m_handler_head != nullptr) unlink_handler(m_handler_head);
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

void Reactor::lock_queue() {
  int spins = 0;
  for (;;) {
    std::uint32_t expected = 0;
    if (m_queue_lock.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    while (m_queue_lock.load(std::memory_order_relaxed) != 0) {
      // The lock is held for a few instructions; a holder that lost its
      // processor gets it back sooner when we step aside.
      if (++spins > 64) plat::yield_thread();
    }
  }
}

bool Reactor::enqueue(const int& type, void* param, Semaphore* done, Handler* target, bool only_while_running) {
  lock_queue();
  if (only_while_running && m_loop_state != LoopState::running) {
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
    if (only_while_running && m_loop_state != LoopState::running) {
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
  return true;
}

void Reactor::post_event(const int& type, void* param, Semaphore* done, Handler* target) {
  enqueue(type, param, done, target, false);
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
  if (enqueue(type, param, &done, target, true)) {
    done.wait();
    return;
  }
  // The loop is not running (not yet started, or ended): nobody else touches
  // the reactor's state, so the event is handled here. The lock keeps a loop
  // that starts meanwhile from running alongside.
  MutexGuard guard(m_after_loop);
  if (enqueue(type, param, &done, target, true)) {
    done.wait();
    return;
  }
  // Before the start, the events already queued come first, as they would in
  // the first pass.
  if (m_loop_state == LoopState::before_start) dispatch_events();
  handle(&event);
}

void Reactor::open_queue() {
  MutexGuard guard(m_after_loop);
  lock_queue();
  m_loop_state = LoopState::running;
  unlock_queue();
}

void Reactor::handle(Event* event) {
  if (event->target != nullptr)
    event->target->handle_event(event, event->param);
  else
    handle_event(event, event->param);
}

bool Reactor::dispatch_events() {
  bool handled = false;
  Event* served = nullptr;
  for (;;) {
    lock_queue();
    if (served != nullptr) {
      served->next = m_free_top;
      m_free_top = served;
    }
    Event* event = m_sentinel.next;
    if (event == nullptr) {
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

void Reactor::link_timer(Timer* timer) {
  timer->next = nullptr;
  timer->prev = m_timer_tail;
  if (m_timer_tail != nullptr)
    m_timer_tail->next = timer;
  else
    m_timer_head = timer;
  m_timer_tail = timer;
  m_timer_count.store(m_timer_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void Reactor::unlink_timer(Timer* timer) {
  if (m_timer_cursor == timer) m_timer_cursor = timer->next;
  if (timer->prev != nullptr)
    timer->prev->next = timer->next;
  else
    m_timer_head = timer->next;
  if (timer->next != nullptr)
    timer->next->prev = timer->prev;
  else
    m_timer_tail = timer->prev;
  timer->prev = timer->next = nullptr;
  m_timer_count.store(m_timer_count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

// A removal that finds nothing in the list may concern a timer whose add
// event is still queued: the add is cancelled so that no orphan timer joins
// the list later. Only pointers are compared; nothing is read through them.
bool Reactor::cancel_pending_add(Timer* timer) {
  bool found = false;
  lock_queue();
  for (Event* event = m_sentinel.next; event != nullptr; event = event->next) {
    if (event->type == EVENT_ADD_TIMER && event->target == nullptr && event->param == timer) {
      event->type = 0;  // served as an unknown type: nothing happens
      event->param = nullptr;
      found = true;
      break;
    }
  }
  unlock_queue();
  if (found) delete timer;
  return found;
}

bool Reactor::fire_timers() {
  if (m_timer_head == nullptr) return false;
  const std::uint64_t now = current_micros();
  bool any_due = false;
  for (Timer* timer = m_timer_head; timer != nullptr; timer = m_timer_cursor) {
    m_timer_cursor = timer->next;
    if (timer->due_us > now) continue;
    any_due = true;
    bool keep = true;
    if (timer->enabled.load(std::memory_order_relaxed)) {
      m_firing = timer;
      m_firing_removed = false;
      keep = timer->handler != nullptr ? timer->handler->on_timer(timer) : on_timer(timer);
      m_firing = nullptr;
      if (m_firing_removed) keep = false;
    }
    // A late timer fires once; its next due time counts from this pass.
    timer->due_us = now + static_cast<std::uint64_t>(static_cast<std::int64_t>(timer->interval_us));
    if (!keep) {
      unlink_timer(timer);
      delete timer;
    }
  }
  m_timer_cursor = nullptr;
  return any_due;
}

bool Reactor::on_timer(Timer*) { return false; }

// ---- handlers ----

void Reactor::add_handler(Handler* handler) { post_event(EVENT_ADD_HANDLER, handler); }

void Reactor::remove_handler(Handler* handler) { post_event_sync(EVENT_REMOVE_HANDLER, handler); }

void Reactor::link_handler_head(Handler* handler) {
  handler->m_prev = nullptr;
  handler->m_next = m_handler_head;
  if (m_handler_head != nullptr)
    m_handler_head->m_prev = handler;
  else
    m_handler_tail = handler;
  m_handler_head = handler;
  handler->m_linked = true;
  m_handler_count.store(m_handler_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void Reactor::link_handler_tail(Handler* handler) {
  handler->m_next = nullptr;
  handler->m_prev = m_handler_tail;
  if (m_handler_tail != nullptr)
    m_handler_tail->m_next = handler;
  else
    m_handler_head = handler;
  m_handler_tail = handler;
  handler->m_linked = true;
  m_handler_count.store(m_handler_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void Reactor::unlink_handler(Handler* handler) {
  if (m_poll_cursor == handler) m_poll_cursor = handler->m_next;
  if (handler->m_prev != nullptr)
    handler->m_prev->m_next = handler->m_next;
  else
    m_handler_head = handler->m_next;
  if (handler->m_next != nullptr)
    handler->m_next->m_prev = handler->m_prev;
  else
    m_handler_tail = handler->m_prev;
  handler->m_prev = handler->m_next = nullptr;
  handler->m_linked = false;
  m_handler_count.store(m_handler_count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

bool Reactor::poll_handlers() {
  bool work = false;
  for (Handler* handler = m_handler_head; handler != nullptr && !handler->m_suspended; handler = m_poll_cursor) {
    m_poll_cursor = handler->m_next;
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
  m_poll_cursor = nullptr;
  return work;
}

// ---- the reactor's own events ----

int Reactor::handle_event(Event* event, void* param) {
  switch (event->type) {
    case EVENT_ADD_TIMER:
      link_timer(static_cast<Timer*>(param));
      return 0;
    case EVENT_REMOVE_TIMER: {
      Timer* timer = static_cast<Timer*>(param);
      if (timer == nullptr) return 0;
      if (timer == m_firing) {
        // Its own on_timer removes it: freed once the call has returned.
        m_firing_removed = true;
        return 0;
      }
      for (Timer* t = m_timer_head; t != nullptr; t = t->next) {
        if (t == timer) {
          unlink_timer(t);
          delete t;
          return 0;
        }
      }
      cancel_pending_add(timer);
      return 0;
    }
    case EVENT_ADD_HANDLER: {
      Handler* handler = static_cast<Handler*>(param);
      if (handler != nullptr && !handler->m_linked) link_handler_head(handler);
      return 0;
    }
    case EVENT_REMOVE_HANDLER: {
      Handler* handler = static_cast<Handler*>(param);
      if (handler != nullptr && handler->m_linked) {
        if (handler == m_polling) m_polling_removed = true;
        unlink_handler(handler);
      }
      return 0;
    }
    case EVENT_RESUME_HANDLER: {
      Handler* handler = static_cast<Handler*>(param);
      if (handler != nullptr && handler->m_linked) {
        unlink_handler(handler);
        handler->m_suspended = false;
        link_handler_head(handler);
      }
      return 0;
    }
    case EVENT_SUSPEND_HANDLER: {
      Handler* handler = static_cast<Handler*>(param);
      if (handler != nullptr && handler->m_linked) {
        unlink_handler(handler);
        handler->m_suspended = true;
        link_handler_tail(handler);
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
    if (idle) Thread::sleep(1);
  }
  close_queue();
  return 0;
}

}  // namespace VeloBase
