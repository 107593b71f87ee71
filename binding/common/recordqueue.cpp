// The native queue of a client's stream, its iterators and the awaitable of a
// record at hand (recordqueue.h).
#include "binding/common/recordqueue.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "binding/common/lockrelease.h"

namespace velobind {

namespace {

enum class Policy { every, latest, bounded };

// Interned keys kept besides those of records waiting before the table is made
// again of the waiting ones alone (a stream of codes never gets there).
constexpr Py_ssize_t kInternedSpare = 4096;

struct QueueObject {
  PyObject_HEAD
  std::mutex* mutex;
  // "every" and "bounded": the records in order; "latest": the keys in the
  // order they came (strong references to the interned keys).
  std::deque<PyObject*>* items;
  // "latest": a key's hash and comparison may run Python code, which never
  // runs with the mutex held. So a put first finds its key's one object in
  // `interned` (key -> the first equal key seen), without the mutex; under it,
  // the newest records are told apart by that object alone.
  PyObject* interned;
  std::uint64_t generation;  // counts the times `interned` was made again
  std::uint64_t new_keys;    // counts the keys that came to `newest`
  std::unordered_map<PyObject*, PyObject*>* newest;  // interned key -> its newest record (strong)
  // The consumers asleep on the empty queue, the first to come first: a
  // blocking one's token (a lock it holds, strong), and an asyncio one's loop
  // and future (strong). A put takes the first token and every loop waiter in
  // the step that keeps its record.
  std::deque<PyObject*>* sleepers;
  std::vector<std::pair<PyObject*, PyObject*>>* loop_waiters;
  PyObject* key;
  PyObject* settle;  // settle(futures), on the futures' loop: each one settled
  PyObject* report;
  PyObject* empty;
  PyObject* error;  // what the consumers raise once the ended queue is empty (null: StreamClosed)
  Policy policy;
  Py_ssize_t maxsize;
  Py_ssize_t replaced;
  Py_ssize_t dropped;
  Py_ssize_t report_at;
  Py_ssize_t wakeups;  // consumers woken: a token released, a future given to its loop
  bool closed;
};

PyTypeObject g_queue_type{};
PyTypeObject g_iterator_type{};
PyTypeObject g_async_iterator_type{};
PyTypeObject g_ready_type{};

QueueObject* as_queue(PyObject* self) { return reinterpret_cast<QueueObject*>(self); }

// The queue's mutex, held for one operation. A thread that finds it taken lets
// the interpreter lock go until it is free, and asks for it again holding the
// interpreter lock: nobody waits for the interpreter lock with the mutex held.
class Held {
 public:
  explicit Held(QueueObject* queue) : mutex_(*queue->mutex) {
    while (!mutex_.try_lock()) {
      LockRelease unlocked;
      mutex_.lock();
      mutex_.unlock();
    }
  }
  ~Held() { mutex_.unlock(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  std::mutex& mutex_;
};

// ------------------------------------------------------------------ operations

// The records lost so far: replaced by a newer one of their key, or dropped.
Py_ssize_t losses(const QueueObject* queue) { return queue->replaced + queue->dropped; }

// A record's key failed (the key itself, or its hash or comparison): its own
// error stands, with a note of where it came from. Returns false.
bool key_failed() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value) {
    PyObject* done = PyObject_CallMethod(value, "add_note", "s",
                                         "raised by the key of a stream that keeps the newest record per key "
                                         "(the key of a record, or its hash or comparison): the record is not kept");
    if (done) {
      Py_DECREF(done);
    } else {
      PyErr_Clear();
    }
  }
  PyErr_Restore(type, value, traceback);
  return false;
}

// The interned object of a key (new reference; null with an error), and the
// generation of the table it came from. No mutex held: the key's hash and
// comparison run here.
PyObject* intern(QueueObject* queue, PyObject* key, std::uint64_t* generation) {
  *generation = queue->generation;
  PyObject* table = Py_NewRef(queue->interned);  // read with its generation: no Python code between
  PyObject* interned = Py_XNewRef(PyDict_SetDefault(table, key, key));
  Py_DECREF(table);
  return interned;
}

// The consumers a step took off the queue to wake (strong references), woken
// once the mutex is let go.
struct Waking {
  std::vector<PyObject*> tokens;
  std::vector<std::pair<PyObject*, PyObject*>> loop_waiters;

  Py_ssize_t count() const { return static_cast<Py_ssize_t>(tokens.size() + loop_waiters.size()); }
};

// Mutex held. The first blocking sleeper and every loop waiter taken off to be
// woken (a loop wakes all its consumers at the cost of one, and a record that
// waits lets no loop waiter down, so none is left behind); the next sleeper
// stays for the next put.
void take_next(QueueObject* queue, Waking& waking) {
  if (queue->sleepers->empty() && queue->loop_waiters->empty()) return;  // (a busy feed: nobody asleep)
  if (!queue->sleepers->empty()) {
    waking.tokens.push_back(queue->sleepers->front());
    queue->sleepers->pop_front();
  }
  if (!queue->loop_waiters->empty()) waking.loop_waiters.swap(*queue->loop_waiters);
  queue->wakeups += waking.count();
}

// What a put did under the mutex, and what it leaves to be done without it.
struct Kept {
  bool report = false;
  PyObject* gone = nullptr;  // the record replaced or dropped (strong)
  Waking waking;
};

// Keeps a record ("latest": `interned` is its key's interned object), and
// notes in `kept` what is left to do. False when the key's table was made
// again after the key was interned (nothing kept: it is interned again).
// No Python code runs here.
bool keep(QueueObject* queue, PyObject* record, PyObject* interned, std::uint64_t generation, Kept& kept) {
  Held held(queue);
  if (queue->closed) return true;  // closed meanwhile: not kept
  if (queue->policy == Policy::latest) {
    if (generation != queue->generation) return false;
    auto [place, added] = queue->newest->try_emplace(interned, record);
    if (added) {
      queue->items->push_back(Py_NewRef(interned));
      ++queue->new_keys;
    } else {
      kept.gone = place->second;
      place->second = record;
      ++queue->replaced;
      kept.report = losses(queue) >= queue->report_at;
    }
    Py_INCREF(record);
  } else {
    std::deque<PyObject*>& items = *queue->items;
    if (queue->policy == Policy::bounded && static_cast<Py_ssize_t>(items.size()) >= queue->maxsize) {
      kept.gone = items.front();
      items.pop_front();
      ++queue->dropped;
      kept.report = losses(queue) >= queue->report_at;
    }
    items.push_back(Py_NewRef(record));
  }
  take_next(queue, kept.waking);
  return true;
}

bool call(PyObject* callable) {
  PyObject* result = PyObject_CallNoArgs(callable);
  Py_XDECREF(result);
  return result != nullptr;
}

bool wake(QueueObject* queue, Waking& waking);

bool put(QueueObject* queue, PyObject* record) {
  if (queue->closed) return true;
  PyObject* key = nullptr;
  if (queue->policy == Policy::latest && !(key = PyObject_CallOneArg(queue->key, record))) return key_failed();
  Kept kept;
  for (bool done = false; !done;) {
    std::uint64_t generation = 0;
    PyObject* interned = nullptr;
    if (key && !(interned = intern(queue, key, &generation))) {
      Py_DECREF(key);
      return key_failed();
    }
    done = keep(queue, record, interned, generation, kept);
    Py_XDECREF(interned);
  }
  // The consumers woken before anything is let go of: a record or key freed
  // here may run Python code (its finalizer).
  const bool woken = kept.waking.count() == 0 || wake(queue, kept.waking);
  Py_XDECREF(kept.gone);
  Py_XDECREF(key);
  return woken && (!kept.report || call(queue->report));
}

// "latest": makes the table of interned keys again of the keys of the records
// waiting, once it holds many more. Its keys are hashed and compared without
// the mutex; the new table is taken only if no key came to `newest` meanwhile
// (else it could miss one), and a put whose key was interned in the old one
// interns it again. A table that cannot be made leaves the old one.
void remake_interned(QueueObject* queue) {
  std::vector<PyObject*> keys;
  std::uint64_t generation = 0;
  std::uint64_t new_keys = 0;
  {
    Held held(queue);
    generation = queue->generation;
    new_keys = queue->new_keys;
    keys.reserve(queue->items->size());
    for (PyObject* key : *queue->items) keys.push_back(Py_NewRef(key));
  }
  PyObject* table = PyDict_New();
  for (PyObject* key : keys)
    if (table && PyDict_SetItem(table, key, key) < 0) Py_CLEAR(table);
  if (!table) PyErr_Clear();
  PyObject* old = nullptr;
  if (table) {
    Held held(queue);
    if (generation == queue->generation && new_keys == queue->new_keys) {
      old = queue->interned;
      queue->interned = table;
      table = nullptr;
      ++queue->generation;
    }
  }
  Py_XDECREF(table);
  Py_XDECREF(old);
  for (PyObject* key : keys) Py_DECREF(key);
}

// The next record (new reference), or null: none waits (no error set), or the
// queue found a key without its record (error set).
PyObject* take(QueueObject* queue) {
  PyObject* key = nullptr;
  PyObject* record = nullptr;
  bool remake = false;
  {
    Held held(queue);
    std::deque<PyObject*>& items = *queue->items;
    if (items.empty()) return nullptr;
    if (queue->policy != Policy::latest) {
      record = items.front();
      items.pop_front();
      return record;
    }
    key = items.front();
    items.pop_front();
    auto found = queue->newest->find(key);
    if (found != queue->newest->end()) {
      record = found->second;
      queue->newest->erase(found);
    } else {
      PyErr_SetString(PyExc_RuntimeError, "record queue: a key waits without its record");
    }
    remake = PyDict_GET_SIZE(queue->interned) >
             kInternedSpare + 2 * static_cast<Py_ssize_t>(queue->newest->size());
  }
  Py_DECREF(key);
  if (record && remake) remake_interned(queue);
  return record;
}

PyObject* drain(QueueObject* queue) {
  std::deque<PyObject*> items;
  std::unordered_map<PyObject*, PyObject*> newest;
  {
    Held held(queue);
    items.swap(*queue->items);
    if (queue->newest) newest.swap(*queue->newest);
  }
  PyObject* list = PyList_New(0);
  for (PyObject* item : items) {
    // "latest": the newest record of each key, in the order the keys came
    PyObject* record = item;
    PyObject* owned = nullptr;
    if (queue->policy == Policy::latest) {
      auto found = newest.find(item);
      record = owned = found != newest.end() ? found->second : nullptr;
      if (!record && list) PyErr_SetString(PyExc_RuntimeError, "record queue: a key waits without its record");
    }
    if (list && (!record || PyList_Append(list, record) < 0)) Py_CLEAR(list);
    Py_XDECREF(owned);
    Py_DECREF(item);
  }
  return list;
}

// ------------------------------------------------------------------ the queue type

PyObject* queue_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"policy", "maxsize", "key", "settle", "report", "empty", nullptr};
  const char* policy = nullptr;
  Py_ssize_t maxsize = 0;
  PyObject *key = nullptr, *settle = nullptr, *report = nullptr, *empty = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "snOOOO:record_queue", const_cast<char**>(names), &policy,
                                   &maxsize, &key, &settle, &report, &empty))
    return nullptr;
  Policy chosen;
  if (std::strcmp(policy, "every") == 0) {
    chosen = Policy::every;
  } else if (std::strcmp(policy, "latest") == 0) {
    chosen = Policy::latest;
  } else if (std::strcmp(policy, "bounded") == 0) {
    chosen = Policy::bounded;
  } else {
    PyErr_Format(PyExc_ValueError, "record_queue: unknown policy '%s'", policy);
    return nullptr;
  }
  if (chosen == Policy::latest && !PyCallable_Check(key)) {
    PyErr_SetString(PyExc_TypeError, "record_queue: the latest per key needs a callable key");
    return nullptr;
  }
  if (chosen == Policy::bounded && maxsize <= 0) {
    PyErr_SetString(PyExc_ValueError, "record_queue: a bounded queue needs maxsize > 0");
    return nullptr;
  }
  if (!PyCallable_Check(settle) || !PyCallable_Check(report)) {
    PyErr_SetString(PyExc_TypeError, "record_queue: settle and report are callables");
    return nullptr;
  }
  PyObject* interned = chosen == Policy::latest ? PyDict_New() : nullptr;
  if (chosen == Policy::latest && !interned) return nullptr;
  auto* queue = reinterpret_cast<QueueObject*>(type->tp_alloc(type, 0));
  if (!queue) {
    Py_XDECREF(interned);
    return nullptr;
  }
  queue->mutex = new std::mutex;
  queue->items = new std::deque<PyObject*>;
  queue->interned = interned;
  queue->generation = queue->new_keys = 0;
  queue->newest = chosen == Policy::latest ? new std::unordered_map<PyObject*, PyObject*> : nullptr;
  queue->sleepers = new std::deque<PyObject*>;
  queue->loop_waiters = new std::vector<std::pair<PyObject*, PyObject*>>;
  queue->key = Py_NewRef(key);
  queue->settle = Py_NewRef(settle);
  queue->report = Py_NewRef(report);
  queue->empty = Py_NewRef(empty);
  queue->error = nullptr;
  queue->policy = chosen;
  queue->maxsize = maxsize;
  queue->replaced = queue->dropped = 0;
  queue->report_at = 1;
  queue->wakeups = 0;
  queue->closed = false;
  return reinterpret_cast<PyObject*>(queue);
}

int queue_traverse(PyObject* self, visitproc visit, void* arg) {
  QueueObject* queue = as_queue(self);
  Py_VISIT(queue->interned);
  Py_VISIT(queue->key);
  Py_VISIT(queue->settle);
  Py_VISIT(queue->report);
  Py_VISIT(queue->empty);
  Py_VISIT(queue->error);
  if (queue->items)
    for (PyObject* item : *queue->items) Py_VISIT(item);
  if (queue->newest)
    for (const auto& [key, record] : *queue->newest) Py_VISIT(record);
  if (queue->sleepers)
    for (PyObject* token : *queue->sleepers) Py_VISIT(token);
  if (queue->loop_waiters)
    for (const auto& [loop, future] : *queue->loop_waiters) {
      Py_VISIT(loop);
      Py_VISIT(future);
    }
  return 0;
}

int queue_clear(PyObject* self) {
  QueueObject* queue = as_queue(self);
  queue->closed = true;  // a put from a finalizer run below keeps nothing
  std::deque<PyObject*> items;
  std::unordered_map<PyObject*, PyObject*> newest;
  if (queue->items) items.swap(*queue->items);
  if (queue->newest) newest.swap(*queue->newest);
  std::deque<PyObject*> sleepers;
  std::vector<std::pair<PyObject*, PyObject*>> loop_waiters;
  if (queue->sleepers) sleepers.swap(*queue->sleepers);
  if (queue->loop_waiters) loop_waiters.swap(*queue->loop_waiters);
  for (const auto& [key, record] : newest) Py_DECREF(record);
  for (PyObject* item : items) Py_DECREF(item);
  for (PyObject* token : sleepers) Py_DECREF(token);
  for (const auto& [loop, future] : loop_waiters) {
    Py_DECREF(loop);
    Py_DECREF(future);
  }
  Py_CLEAR(queue->interned);
  Py_CLEAR(queue->key);
  Py_CLEAR(queue->settle);
  Py_CLEAR(queue->report);
  Py_CLEAR(queue->empty);
  Py_CLEAR(queue->error);
  return 0;
}

void queue_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  queue_clear(self);
  QueueObject* queue = as_queue(self);
  delete queue->items;
  delete queue->newest;
  delete queue->sleepers;
  delete queue->loop_waiters;
  delete queue->mutex;
  Py_TYPE(self)->tp_free(self);
}

PyObject* queue_put(PyObject* self, PyObject* record) {
  if (!put(as_queue(self), record)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* queue_take(PyObject* self, PyObject*) {
  QueueObject* queue = as_queue(self);
  PyObject* record = take(queue);
  if (record || PyErr_Occurred()) return record;
  return Py_NewRef(queue->empty);
}

PyObject* queue_close(PyObject* self, PyObject*) {
  QueueObject* queue = as_queue(self);
  Held held(queue);
  queue->closed = true;
  Py_RETURN_NONE;
}

// ------------------------------------------------------------------ waking the consumers

// The first exception of a step that goes on whatever is raised in it: kept
// while the rest is done, set again at its end. A later one is dropped.
class FirstError {
 public:
  FirstError() = default;
  FirstError(const FirstError&) = delete;
  FirstError& operator=(const FirstError&) = delete;
  ~FirstError() {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
  }
  // Takes the error set now (cleared), kept when it is the first.
  void keep() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type_) {
      type_ = type, value_ = value, traceback_ = traceback;
      return;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
  }
  // Sets the kept error again: false when there was one.
  bool none() {
    if (!type_) return true;
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
    return false;
  }

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// Times a loop is asked again to call the settling function, after an
// exception (a signal handler's, run as the loop's Python method starts).
constexpr int kScheduleTries = 100;

// Whether every future of a list is done (an error: kept, and not done).
bool all_done(PyObject* futures, FirstError& failed) {
  for (Py_ssize_t at = 0; at < PyList_GET_SIZE(futures); ++at) {
    PyObject* answer = PyObject_CallMethod(PyList_GET_ITEM(futures, at), "done", nullptr);
    const int done = answer ? PyObject_IsTrue(answer) : -1;
    Py_XDECREF(answer);
    if (done < 0) failed.keep();
    if (done <= 0) return false;
  }
  return true;
}

// loop.call_soon_threadsafe(settle, futures), asked again until it is done
// (the first exception kept), or the loop is closed: nobody waits there. An
// exception after the loop had the call (after its wake-up was written) looks
// the same as one before: the loop is not asked again once the futures are
// all done (settled by that call, or cancelled), as a loop that ran its call
// may be closing, and its wake-up written again could meet its end.
void schedule(PyObject* loop, PyObject* settle, PyObject* futures, FirstError& failed) {
  for (int tries = 0; tries < kScheduleTries; ++tries) {
    PyObject* done = PyObject_CallMethod(loop, "call_soon_threadsafe", "OO", settle, futures);
    if (done) {
      Py_DECREF(done);
      return;
    }
    const bool refused = PyErr_ExceptionMatches(PyExc_RuntimeError);
    FirstError raised;
    raised.keep();
    PyObject* answer = PyObject_CallMethod(loop, "is_closed", nullptr);
    const int closed = answer ? PyObject_IsTrue(answer) : -1;
    Py_XDECREF(answer);
    if (closed < 0) raised.keep();      // (a second handler's: dropped)
    if (closed > 0 && refused) return;  // the loop's own refusal: nobody waits there
    raised.none();
    failed.keep();
    if (closed > 0 || all_done(futures, failed)) return;
  }
}

// Wakes the consumers a step took off the queue, with the mutex let go: each
// blocking one's token released, then each event loop asked once to call
// settle(its futures, in the order they came). Until the loops are asked no
// Python code runs (a token is a lock, released in C), so no signal handler
// runs there; one that raises as a loop is asked (its method is Python) has
// that loop asked again, and its exception is set once all is done. False
// with the first error. The references taken are let go.
bool wake(QueueObject* queue, Waking& waking) {
  if (waking.count() == 0) return true;
  static PyObject* const release_name = PyUnicode_InternFromString("release");
  FirstError failed;
  for (PyObject* token : waking.tokens) {
    PyObject* released = release_name ? PyObject_CallMethodNoArgs(token, release_name)
                                      : PyObject_CallMethod(token, "release", nullptr);
    if (released) {
      Py_DECREF(released);
    } else {
      failed.keep();
    }
    Py_DECREF(token);
  }
  waking.tokens.clear();
  // The futures of each loop, in the order they came.
  std::vector<std::pair<PyObject*, PyObject*>> loops;  // loop (a reference of its waiter's) -> list of futures
  for (const auto& [loop, future] : waking.loop_waiters) {
    auto found = loops.begin();
    while (found != loops.end() && found->first != loop) ++found;
    if (found == loops.end()) {
      PyObject* futures = PyList_New(0);
      if (!futures) {
        failed.keep();
        continue;
      }
      found = loops.insert(loops.end(), {loop, futures});
    }
    if (PyList_Append(found->second, future) < 0) failed.keep();
  }
  PyObject* settle = Py_XNewRef(queue->settle);  // (null once the queue is cleared: nobody waits)
  for (auto& [loop, futures] : loops) {
    if (settle) schedule(loop, settle, futures, failed);
    Py_DECREF(futures);
  }
  Py_XDECREF(settle);
  for (const auto& [loop, future] : waking.loop_waiters) {
    Py_DECREF(loop);
    Py_DECREF(future);
  }
  waking.loop_waiters.clear();
  return failed.none();
}

// A consumer's waiter: a blocking one's token, or an asyncio one's (loop,
// future) pair, told apart by its kind.
bool is_loop_waiter(PyObject* waiter) { return PyTuple_CheckExact(waiter) && PyTuple_GET_SIZE(waiter) == 2; }

// queue.lay(waiter): the consumer's waiter laid down when the queue is empty
// and not ended, in the step that looks (True); else nothing laid (False: a
// record waits, or the end came). So a put or the end that comes after the
// look finds the waiter, and one that came before it is seen by the look.
PyObject* queue_lay(PyObject* self, PyObject* waiter) {
  QueueObject* queue = as_queue(self);
  const bool pair = is_loop_waiter(waiter);
  Held held(queue);
  if (queue->closed || !queue->items->empty()) Py_RETURN_FALSE;
  if (pair) {
    queue->loop_waiters->emplace_back(Py_NewRef(PyTuple_GET_ITEM(waiter, 0)), Py_NewRef(PyTuple_GET_ITEM(waiter, 1)));
  } else {
    queue->sleepers->push_back(Py_NewRef(waiter));
  }
  Py_RETURN_TRUE;
}

// Mutex held. The waiter taken off the queue (its references moved to
// `gone`): false when a wake-up has taken it already. A pair is found by its
// loop and future themselves.
bool take_off(QueueObject* queue, PyObject* waiter, std::vector<PyObject*>& gone) {
  if (is_loop_waiter(waiter)) {
    PyObject* loop = PyTuple_GET_ITEM(waiter, 0);
    PyObject* future = PyTuple_GET_ITEM(waiter, 1);
    auto& waiters = *queue->loop_waiters;
    for (auto at = waiters.begin(); at != waiters.end(); ++at)
      if (at->first == loop && at->second == future) {
        gone.push_back(at->first);
        gone.push_back(at->second);
        waiters.erase(at);
        return true;
      }
    return false;
  }
  auto& sleepers = *queue->sleepers;
  for (auto at = sleepers.begin(); at != sleepers.end(); ++at)
    if (*at == waiter) {
      gone.push_back(*at);
      sleepers.erase(at);
      return true;
    }
  return false;
}

// queue.take_back(waiter): whether the consumer took its waiter back still
// asleep (True), or a wake-up had taken it (False: it looks for the record).
PyObject* queue_take_back(PyObject* self, PyObject* waiter) {
  QueueObject* queue = as_queue(self);
  std::vector<PyObject*> gone;
  bool found = false;
  {
    Held held(queue);
    found = take_off(queue, waiter, gone);
  }
  for (PyObject* reference : gone) Py_DECREF(reference);
  return PyBool_FromLong(found);
}

// queue.leave(waiter): a consumer that leaves without the record (an
// exception in its wait) takes its waiter back; when a wake-up had taken it
// and records wait, that wake-up goes on to the next consumer asleep, in the
// same step. Whether it left still asleep.
PyObject* queue_leave(PyObject* self, PyObject* waiter) {
  QueueObject* queue = as_queue(self);
  std::vector<PyObject*> gone;
  Waking waking;
  bool found = false;
  {
    Held held(queue);
    found = take_off(queue, waiter, gone);
    if (!found && !queue->items->empty()) take_next(queue, waking);
  }
  for (PyObject* reference : gone) Py_DECREF(reference);
  if (!wake(queue, waking)) return nullptr;
  return PyBool_FromLong(found);
}

// queue.end(error): the stream's end, one step that nothing stops halfway.
// The queue is marked ended (with `error`, unless it has one) and every
// consumer asleep taken off and woken (wake). Done again, it wakes whoever
// sleeps by then and keeps the first error. Returns the consumers woken.
PyObject* queue_end(PyObject* self, PyObject* error) {
  QueueObject* queue = as_queue(self);
  Waking waking;
  {
    Held held(queue);
    queue->closed = true;
    if (!queue->error && error != Py_None) queue->error = Py_NewRef(error);
    waking.tokens.assign(queue->sleepers->begin(), queue->sleepers->end());
    queue->sleepers->clear();
    waking.loop_waiters.swap(*queue->loop_waiters);
    queue->wakeups += waking.count();
  }
  const Py_ssize_t woken = waking.count();
  if (!wake(queue, waking)) return nullptr;
  return PyLong_FromSsize_t(woken);
}

PyObject* queue_drain(PyObject* self, PyObject*) { return drain(as_queue(self)); }

Py_ssize_t queue_length(PyObject* self) {
  QueueObject* queue = as_queue(self);
  Held held(queue);
  return static_cast<Py_ssize_t>(queue->items->size());
}

PyObject* new_iterator(PyTypeObject* type, PyObject* queue, PyObject* slow, PyObject* running_loop);

PyObject* queue_iterator(PyObject* self, PyObject* args) {
  PyObject *slow = nullptr, *running_loop = nullptr;
  if (!PyArg_UnpackTuple(args, "iterator", 2, 2, &slow, &running_loop)) return nullptr;
  return new_iterator(&g_iterator_type, self, slow, running_loop);
}

PyObject* queue_async_iterator(PyObject* self, PyObject* slow) {
  return new_iterator(&g_async_iterator_type, self, slow, nullptr);
}

PyObject* get_count(PyObject* self, void* which) {
  QueueObject* queue = as_queue(self);
  const Py_ssize_t counts[] = {queue->replaced, queue->dropped, losses(queue), queue->report_at, queue->wakeups};
  return PyLong_FromSsize_t(counts[reinterpret_cast<std::intptr_t>(which)]);
}

int set_report_at(PyObject* self, PyObject* value, void*) {
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "report_at cannot be deleted");
    return -1;
  }
  const Py_ssize_t at = PyLong_AsSsize_t(value);
  if (at == -1 && PyErr_Occurred()) return -1;
  QueueObject* queue = as_queue(self);
  Held held(queue);
  queue->report_at = at;
  return 0;
}

PyMethodDef g_queue_methods[] = {
    {"put", queue_put, METH_O, "Puts a record (any thread; never waits on a consumer)."},
    {"take", queue_take, METH_NOARGS, "The next record, or the queue's empty marker."},
    {"lay", queue_lay, METH_O,
     "lay(waiter): a consumer's token or (loop, future) laid down when the queue is empty and not ended."},
    {"take_back", queue_take_back, METH_O, "take_back(waiter): False when a wake-up had taken it."},
    {"leave", queue_leave, METH_O,
     "leave(waiter): taken back; a wake-up it had been handed goes on to the next consumer asleep."},
    {"close", queue_close, METH_NOARGS, "Keeps nothing put from now on."},
    {"end", queue_end, METH_O, "end(error): the stream ended and every consumer asleep woken, in one step."},
    {"drain", queue_drain, METH_NOARGS, "The records waiting, taken, as a list."},
    {"iterator", queue_iterator, METH_VARARGS, "iterator(slow, running_loop): a blocking iterator."},
    {"async_iterator", queue_async_iterator, METH_O, "async_iterator(slow): an async iterator."},
    {nullptr, nullptr, 0, nullptr}};

PyObject* get_sleeping(PyObject* self, void*) {
  QueueObject* queue = as_queue(self);
  Held held(queue);
  return PyLong_FromSize_t(queue->sleepers->size() + queue->loop_waiters->size());
}

PyObject* get_closed(PyObject* self, void*) { return PyBool_FromLong(as_queue(self)->closed); }

PyObject* get_error(PyObject* self, void*) {
  PyObject* error = as_queue(self)->error;
  return Py_NewRef(error ? error : Py_None);
}

PyGetSetDef g_queue_counts[] = {
    {"closed", get_closed, nullptr, "Whether the queue was closed (or ended).", nullptr},
    {"error", get_error, nullptr, "What an ended stream's consumers raise (None: StreamClosed).", nullptr},
    {"replaced", get_count, nullptr, "Records replaced by a newer one of their key.", reinterpret_cast<void*>(0)},
    {"dropped", get_count, nullptr, "Records dropped from a full queue.", reinterpret_cast<void*>(1)},
    {"losses", get_count, nullptr, "replaced + dropped.", reinterpret_cast<void*>(2)},
    {"report_at", get_count, set_report_at, "The count of losses at which a put calls report().",
     reinterpret_cast<void*>(3)},
    {"wakeups", get_count, nullptr, "Consumers woken by a put or the end.", reinterpret_cast<void*>(4)},
    {"sleeping", get_sleeping, nullptr, "Consumers asleep now: each token, and each (loop, future).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PySequenceMethods g_queue_sequence{};

// ------------------------------------------------------------------ iterators

struct IteratorObject {
  PyObject_HEAD
  PyObject* queue;
  PyObject* slow;
  PyObject* running_loop;  // the blocking iterator's; null for the async one
};

IteratorObject* as_iterator(PyObject* self) { return reinterpret_cast<IteratorObject*>(self); }

PyObject* new_iterator(PyTypeObject* type, PyObject* queue, PyObject* slow, PyObject* running_loop) {
  auto* iterator = PyObject_GC_New(IteratorObject, type);
  if (!iterator) return nullptr;
  iterator->queue = Py_NewRef(queue);
  iterator->slow = Py_NewRef(slow);
  iterator->running_loop = Py_XNewRef(running_loop);
  PyObject_GC_Track(iterator);
  return reinterpret_cast<PyObject*>(iterator);
}

int iterator_traverse(PyObject* self, visitproc visit, void* arg) {
  IteratorObject* iterator = as_iterator(self);
  Py_VISIT(iterator->queue);
  Py_VISIT(iterator->slow);
  Py_VISIT(iterator->running_loop);
  return 0;
}

int iterator_clear(PyObject* self) {
  IteratorObject* iterator = as_iterator(self);
  Py_CLEAR(iterator->queue);
  Py_CLEAR(iterator->slow);
  Py_CLEAR(iterator->running_loop);
  return 0;
}

void iterator_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  iterator_clear(self);
  PyObject_GC_Del(self);
}

PyObject* iterator_self(PyObject* self) { return Py_NewRef(self); }

PyObject* iterator_next(PyObject* self) {
  IteratorObject* iterator = as_iterator(self);
  if (!iterator->queue) return nullptr;
  PyObject* loop = PyObject_CallNoArgs(iterator->running_loop);
  if (!loop) return nullptr;
  const bool in_loop = loop != Py_None;
  Py_DECREF(loop);
  if (!in_loop) {
    PyObject* record = take(as_queue(iterator->queue));
    if (record || PyErr_Occurred()) return record;
  }
  return PyObject_CallNoArgs(iterator->slow);
}

struct ReadyObject {
  PyObject_HEAD
  PyObject* value;
};

PyObject* async_next(PyObject* self) {
  IteratorObject* iterator = as_iterator(self);
  if (!iterator->queue) {
    PyErr_SetNone(PyExc_StopAsyncIteration);
    return nullptr;
  }
  PyObject* record = take(as_queue(iterator->queue));
  if (!record) return PyErr_Occurred() ? nullptr : PyObject_CallNoArgs(iterator->slow);
  auto* ready = PyObject_New(ReadyObject, &g_ready_type);
  if (!ready) {
    Py_DECREF(record);
    return nullptr;
  }
  ready->value = record;
  return reinterpret_cast<PyObject*>(ready);
}

PyAsyncMethods g_async_iterator_async{};

// An awaitable done at once with its value: awaiting it gives the value.
void ready_dealloc(PyObject* self) {
  Py_XDECREF(reinterpret_cast<ReadyObject*>(self)->value);
  PyObject_Free(self);
}

PyObject* ready_next(PyObject* self) {
  auto* ready = reinterpret_cast<ReadyObject*>(self);
  PyObject* value = ready->value;
  ready->value = nullptr;
  if (!value) {
    PyErr_SetNone(PyExc_StopIteration);
    return nullptr;
  }
  // The value is a tuple (a record): StopIteration's own instance carries it whole.
  PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
  Py_DECREF(value);
  if (stop) {
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
  }
  return nullptr;
}

PySendResult ready_send(PyObject* self, PyObject*, PyObject** result) {
  auto* ready = reinterpret_cast<ReadyObject*>(self);
  *result = ready->value ? ready->value : Py_NewRef(Py_None);
  ready->value = nullptr;
  return PYGEN_RETURN;
}

PyAsyncMethods g_ready_async{};

bool ready_types() {
  if (g_queue_type.tp_flags & Py_TPFLAGS_READY) return true;
  g_queue_sequence.sq_length = queue_length;
  g_queue_type.tp_name = "zephgate.RecordQueue";
  g_queue_type.tp_basicsize = sizeof(QueueObject);
  g_queue_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  g_queue_type.tp_doc = "The records of a stream, held natively (the module's record_queue).";
  g_queue_type.tp_new = queue_new;
  g_queue_type.tp_dealloc = queue_dealloc;
  g_queue_type.tp_traverse = queue_traverse;
  g_queue_type.tp_clear = queue_clear;
  g_queue_type.tp_methods = g_queue_methods;
  g_queue_type.tp_getset = g_queue_counts;
  g_queue_type.tp_as_sequence = &g_queue_sequence;

  for (PyTypeObject* type : {&g_iterator_type, &g_async_iterator_type}) {
    type->tp_basicsize = sizeof(IteratorObject);
    type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    type->tp_dealloc = iterator_dealloc;
    type->tp_traverse = iterator_traverse;
    type->tp_clear = iterator_clear;
  }
  g_iterator_type.tp_name = "zephgate.RecordQueueIterator";
  g_iterator_type.tp_iter = iterator_self;
  g_iterator_type.tp_iternext = iterator_next;
  g_async_iterator_async.am_aiter = iterator_self;
  g_async_iterator_async.am_anext = async_next;
  g_async_iterator_type.tp_name = "zephgate.RecordQueueAsyncIterator";
  g_async_iterator_type.tp_as_async = &g_async_iterator_async;

  g_ready_async.am_await = iterator_self;
  g_ready_async.am_send = ready_send;
  g_ready_type.tp_name = "zephgate.ReadyRecord";
  g_ready_type.tp_basicsize = sizeof(ReadyObject);
  g_ready_type.tp_flags = Py_TPFLAGS_DEFAULT;
  g_ready_type.tp_dealloc = ready_dealloc;
  g_ready_type.tp_iter = iterator_self;
  g_ready_type.tp_iternext = ready_next;
  g_ready_type.tp_as_async = &g_ready_async;
  // Static types, never freed.
  for (PyTypeObject* type : {&g_ready_type, &g_iterator_type, &g_async_iterator_type, &g_queue_type}) {
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(type), 1);
    if (PyType_Ready(type) < 0) return false;
  }
  return true;
}

}  // namespace

PyTypeObject* record_queue_type() { return ready_types() ? &g_queue_type : nullptr; }

bool is_record_queue(PyObject* object) { return Py_IS_TYPE(object, &g_queue_type); }

bool record_queue_put(PyObject* queue, PyObject* record) { return put(as_queue(queue), record); }

}  // namespace velobind
