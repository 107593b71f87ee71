// The native queue of a client's stream, its iterators and the awaitable of a
// record at hand (recordqueue.h).
#include "binding/common/recordqueue.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "binding/common/lockrelease.h"

namespace velobind {

namespace {

enum class Policy { every, latest, bounded };

struct QueueObject {
  PyObject_HEAD
  std::mutex* mutex;
  // "every" and "bounded": the records in order; "latest": the keys in the
  // order they came (strong references).
  std::deque<PyObject*>* items;
  PyObject* latest;  // "latest": key -> the newest record of the key
  PyObject* key;
  PyObject* wake;
  PyObject* report;
  PyObject* empty;
  Policy policy;
  Py_ssize_t maxsize;
  Py_ssize_t replaced;
  Py_ssize_t dropped;
  Py_ssize_t report_at;
  bool closed;
  bool armed;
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

bool put(QueueObject* queue, PyObject* record) {
  if (queue->closed) return true;
  PyObject* key = nullptr;
  if (queue->policy == Policy::latest && !(key = PyObject_CallOneArg(queue->key, record))) return false;
  PyObject* gone = nullptr;  // the record replaced or dropped
  bool ok = true;
  bool report = false;
  bool wake = false;
  {
    Held held(queue);
    if (queue->closed) {
      // closed meanwhile: not kept
    } else if (queue->policy == Policy::latest) {
      PyObject* old = PyDict_GetItemWithError(queue->latest, key);  // borrowed
      if (old) gone = Py_NewRef(old);
      ok = (old || !PyErr_Occurred()) && PyDict_SetItem(queue->latest, key, record) == 0;
      if (ok && gone) {
        ++queue->replaced;
        report = losses(queue) >= queue->report_at;
      } else if (ok) {
        queue->items->push_back(Py_NewRef(key));
      }
    } else {
      std::deque<PyObject*>& items = *queue->items;
      if (queue->policy == Policy::bounded && static_cast<Py_ssize_t>(items.size()) >= queue->maxsize) {
        gone = items.front();
        items.pop_front();
        ++queue->dropped;
        report = losses(queue) >= queue->report_at;
      }
      items.push_back(Py_NewRef(record));
    }
    if (ok && !queue->closed) {
      wake = queue->armed;
      queue->armed = false;
    }
  }
  Py_XDECREF(gone);
  Py_XDECREF(key);
  if (!ok) return false;
  if (wake) {
    PyObject* result = PyObject_CallNoArgs(queue->wake);
    if (!result) return false;
    Py_DECREF(result);
  }
  if (report) {
    PyObject* result = PyObject_CallNoArgs(queue->report);
    if (!result) return false;
    Py_DECREF(result);
  }
  return true;
}

// The next record (new reference), or null: none waits (no error set), or the
// key's comparison failed (error set).
PyObject* take(QueueObject* queue) {
  PyObject* key = nullptr;
  PyObject* record = nullptr;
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
    PyObject* found = PyDict_GetItemWithError(queue->latest, key);  // borrowed
    if (found) {
      record = Py_NewRef(found);
      if (PyDict_DelItem(queue->latest, key) < 0) Py_CLEAR(record);
    } else if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_RuntimeError, "record queue: a key waits without its record");
    }
  }
  Py_DECREF(key);
  return record;
}

PyObject* drain(QueueObject* queue) {
  std::deque<PyObject*> items;
  PyObject* latest = nullptr;
  {
    Held held(queue);
    items.swap(*queue->items);
    if (queue->policy == Policy::latest) {
      PyObject* fresh = PyDict_New();
      if (!fresh) {
        items.swap(*queue->items);
        return nullptr;
      }
      latest = queue->latest;
      queue->latest = fresh;
    }
  }
  PyObject* list = PyList_New(0);
  for (PyObject* item : items) {
    if (list && latest) {
      PyObject* record = PyDict_GetItemWithError(latest, item);  // borrowed
      if (!record && !PyErr_Occurred())
        PyErr_SetString(PyExc_RuntimeError, "record queue: a key waits without its record");
      if (!record || PyList_Append(list, record) < 0) Py_CLEAR(list);
    } else if (list && PyList_Append(list, item) < 0) {
      Py_CLEAR(list);
    }
    Py_DECREF(item);
  }
  Py_XDECREF(latest);
  return list;
}

// ------------------------------------------------------------------ the queue type

PyObject* queue_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"policy", "maxsize", "key", "wake", "report", "empty", nullptr};
  const char* policy = nullptr;
  Py_ssize_t maxsize = 0;
  PyObject *key = nullptr, *wake = nullptr, *report = nullptr, *empty = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "snOOOO:record_queue", const_cast<char**>(names), &policy,
                                   &maxsize, &key, &wake, &report, &empty))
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
  if (!PyCallable_Check(wake) || !PyCallable_Check(report)) {
    PyErr_SetString(PyExc_TypeError, "record_queue: wake and report are callables");
    return nullptr;
  }
  PyObject* latest = chosen == Policy::latest ? PyDict_New() : nullptr;
  if (chosen == Policy::latest && !latest) return nullptr;
  auto* queue = reinterpret_cast<QueueObject*>(type->tp_alloc(type, 0));
  if (!queue) {
    Py_XDECREF(latest);
    return nullptr;
  }
  queue->mutex = new std::mutex;
  queue->items = new std::deque<PyObject*>;
  queue->latest = latest;
  queue->key = Py_NewRef(key);
  queue->wake = Py_NewRef(wake);
  queue->report = Py_NewRef(report);
  queue->empty = Py_NewRef(empty);
  queue->policy = chosen;
  queue->maxsize = maxsize;
  queue->replaced = queue->dropped = 0;
  queue->report_at = 1;
  queue->closed = queue->armed = false;
  return reinterpret_cast<PyObject*>(queue);
}

int queue_traverse(PyObject* self, visitproc visit, void* arg) {
  QueueObject* queue = as_queue(self);
  Py_VISIT(queue->latest);
  Py_VISIT(queue->key);
  Py_VISIT(queue->wake);
  Py_VISIT(queue->report);
  Py_VISIT(queue->empty);
  if (queue->items)
    for (PyObject* item : *queue->items) Py_VISIT(item);
  return 0;
}

int queue_clear(PyObject* self) {
  QueueObject* queue = as_queue(self);
  std::deque<PyObject*> items;
  if (queue->items) items.swap(*queue->items);
  for (PyObject* item : items) Py_DECREF(item);
  Py_CLEAR(queue->latest);
  Py_CLEAR(queue->key);
  Py_CLEAR(queue->wake);
  Py_CLEAR(queue->report);
  Py_CLEAR(queue->empty);
  return 0;
}

void queue_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  queue_clear(self);
  QueueObject* queue = as_queue(self);
  delete queue->items;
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

PyObject* queue_arm(PyObject* self, PyObject*) {
  QueueObject* queue = as_queue(self);
  Held held(queue);
  if (!queue->items->empty()) Py_RETURN_FALSE;
  queue->armed = true;
  Py_RETURN_TRUE;
}

PyObject* queue_rearm(PyObject* self, PyObject*) {
  QueueObject* queue = as_queue(self);
  Held held(queue);
  queue->armed = true;
  Py_RETURN_NONE;
}

PyObject* queue_close(PyObject* self, PyObject*) {
  QueueObject* queue = as_queue(self);
  Held held(queue);
  queue->closed = true;
  Py_RETURN_NONE;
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
  const Py_ssize_t counts[] = {queue->replaced, queue->dropped, losses(queue), queue->report_at};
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
    {"arm", queue_arm, METH_NOARGS, "False when a record waits; else the next put calls wake()."},
    {"rearm", queue_rearm, METH_NOARGS, "The next put calls wake(), whatever waits."},
    {"close", queue_close, METH_NOARGS, "Keeps nothing put from now on."},
    {"drain", queue_drain, METH_NOARGS, "The records waiting, taken, as a list."},
    {"iterator", queue_iterator, METH_VARARGS, "iterator(slow, running_loop): a blocking iterator."},
    {"async_iterator", queue_async_iterator, METH_O, "async_iterator(slow): an async iterator."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef g_queue_counts[] = {
    {"replaced", get_count, nullptr, "Records replaced by a newer one of their key.", reinterpret_cast<void*>(0)},
    {"dropped", get_count, nullptr, "Records dropped from a full queue.", reinterpret_cast<void*>(1)},
    {"losses", get_count, nullptr, "replaced + dropped.", reinterpret_cast<void*>(2)},
    {"report_at", get_count, set_report_at, "The count of losses at which a put calls report().",
     reinterpret_cast<void*>(3)},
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
