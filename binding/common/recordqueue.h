#pragma once
// The records of a client's stream (zephgate.streams), held natively: a queue
// that the director of a client's callback object fills with the records it
// makes, without a Python frame per record (pushrouter.h), and that the
// stream's iterators empty without one either.
//
// The module exports the type as _classes["record_queue"]:
//
//   queue = record_queue(policy, maxsize, key, settle, report, empty)
//   queue.put(record)       # any thread; wakes a consumer asleep (below)
//   queue.take()            # the next record, or `empty`
//   queue.lay(waiter)       # a consumer asleep: False when a record waits or the end came
//   queue.take_back(waiter) # False when a wake-up had taken it
//   queue.leave(waiter)     # taken back, a wake-up it was handed passed on
//   queue.close()           # puts keep nothing more
//   queue.end(error)        # the stream's end, one step (below)
//   queue.closed, queue.error
//   queue.drain()           # the records waiting, as a list
//   len(queue); queue.replaced, queue.dropped, queue.losses, queue.report_at
//   queue.wakeups, queue.sleeping
//   queue.iterator(slow, running_loop)   # a blocking iterator (below)
//   queue.async_iterator(slow)           # an async iterator (below)
//
// Policies, as the stream's: "every" (every record, in order), "latest" (the
// newest record per key(record), in the order the keys came; `replaced` counts
// the records so replaced), "bounded" (every record, at most maxsize of them:
// the oldest is dropped and `dropped` counts it). `losses` counts both; a put
// whose loss brings them to `report_at` calls report() once it is through.
//
// The queue holds the consumers asleep on it too, so that a put wakes one in
// the step that keeps its record. A consumer that finds the queue empty lays
// its waiter down: a blocking one's token (a lock it holds, which it sleeps
// on), or an asyncio one's (loop, future) pair. The look and the lay are one
// step (lay() refuses when a record waits or the end came), so whatever comes
// after the look finds the waiter. A put takes, with its record kept, the
// first token and every (loop, future) laid down, and wakes them once the
// mutex is let go: the token released, each loop asked for one call of
// settle(its futures) (loop.call_soon_threadsafe). The puts that follow find
// nobody to wake until a consumer lays a waiter down again (a second blocking
// consumer asleep is woken by the next put), so a busy feed costs one wake-up
// per batch. `wakeups` counts the consumers woken.
//
// No Python code runs from the record kept to the tokens released (a lock is
// released in C) and the loops asked, so no signal handler's exception can
// come between them; one that a handler raises as a loop is asked (its method
// is Python) has that loop asked again, and comes out once all is done. A
// consumer that leaves its wait by an exception (leave()) takes its waiter
// back in one step, which passes a wake-up it was handed on to the next
// consumer asleep when records wait.
//
// The end of a stream is one step that nothing stops halfway as well: the
// queue is marked ended (with the error its consumers raise, the first one
// given) and every consumer asleep is woken, as a put wakes them.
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
