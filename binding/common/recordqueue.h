#pragma once
// The records of a client's stream (zephgate.streams), held natively: a queue
// that the director of a client's callback object fills with the records it
// makes, without a Python frame per record (pushrouter.h), and that the
// stream's iterators empty without one either.
//
// The module exports the type as _classes["record_queue"]:
//
//   queue = record_queue(policy, maxsize, key, wake, report, empty)
//   queue.put(record)       # any thread
//   queue.take()            # the next record, or `empty`
//   queue.arm()             # False when a record waits; else the next put calls wake()
//   queue.rearm()           # the next put calls wake(), whatever waits
//   queue.close()           # puts keep nothing more
//   queue.end(error, sleepers, loop_waiters, settle)
//                           # the stream's end, one step (below)
//   queue.closed, queue.error
//   queue.drain()           # the records waiting, as a list
//   len(queue); queue.replaced, queue.dropped, queue.losses, queue.report_at
//   queue.iterator(slow, running_loop)   # a blocking iterator (below)
//   queue.async_iterator(slow)           # an async iterator (below)
//
// Policies, as the stream's: "every" (every record, in order), "latest" (the
// newest record per key(record), in the order the keys came; `replaced` counts
// the records so replaced), "bounded" (every record, at most maxsize of them:
// the oldest is dropped and `dropped` counts it). `losses` counts both; a put
// whose loss brings them to `report_at` calls report() once it is through.
//
// Waking a consumer stays the stream's own: a consumer that found the queue
// empty arms it (in the same step as the look), and the first put after that
// calls wake() once, after its record is in; the puts that follow call nothing
// until a consumer arms it again (or wake() rearms it, for the next of several
// consumers asleep). So a busy feed costs one call per batch.
//
// The end of a stream is one step that nothing stops halfway: the queue is
// marked ended (with the error its consumers raise, the first one given) and
// every consumer asleep is woken, each blocking one's token (a lock) released
// and each event loop asked for one call that settles all its futures. No
// Python code runs in it before the loops are asked, so no signal handler
// runs there; an exception a handler raises as a loop is asked (its method
// is Python) has that loop asked again, and comes out once all is done.
//
// The iterators take a record natively while one waits, and call `slow` (the
// stream's own Python method, which waits and ends the iteration) only when
// none does: once per batch. The blocking iterator calls `slow` for every
// record in a thread that runs an event loop (running_loop() is not None),
// where the stream's blocking form refuses. The async iterator's __anext__
// gives an awaitable that is done with the record at once.
//
// Every operation runs with the interpreter lock held. The queue's own mutex
// keeps an operation whole; no Python code runs while it is held, so nothing
// there lets the interpreter lock go, and a key whose hash or comparison uses
// the same queue (its length, a put) neither deadlocks nor breaks it. A
// "latest" put calls key(record), then finds the key's one object among the
// keys seen (a dict of them: the hash and comparison run there, without the
// mutex); under the mutex the newest records are held by that object alone.
// That dict is made again of the waiting records' keys once it holds
// thousands more. A key that raises (or whose hash or comparison does) keeps
// nothing and raises its own error, with a note naming the stream's key. A
// thread that finds the mutex taken lets the interpreter lock go while it
// waits for it. A record replaced or dropped is let go of after the mutex.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velobind {

// The queue type of this module (a borrowed reference, made ready on first
// use), or null with an error. Lock held.
PyTypeObject* record_queue_type();

// Whether an object is a queue of this module's type.
bool is_record_queue(PyObject* object);

// Puts a record on a queue of this module's type (as queue.put): false with
// an error when the key, wake() or report() failed. Lock held.
bool record_queue_put(PyObject* queue, PyObject* record);

}  // namespace velobind
