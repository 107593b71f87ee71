#pragma once
// The pushes of a client's market session handed to its streams natively: the
// director of the session's callback object puts each record it makes on the
// streams that take it, as the session's _push would, without a Python frame.
//
// The module exports the type as _classes["push_router"]:
//
//   router = push_router(every, routes)
//   router.add(callback, record_class, key_index, exchange_index, book_class)
//
// `every` and `routes` are the session's own tables, read at every push as the
// session reads them (a list in them is replaced, never changed in place):
// every[callback] is the list of streams that take every record of the
// callback; routes[callback] maps a record's code to the list of the
// subscriptions that take it. A subscription with a true `exchange` takes a
// record whose member at exchange_index equals it (all of them when the record
// has no exchange: exchange_index -1). The code is the record's member at
// key_index. A stream's records go to its `_queue` when that is a queue of this
// module (recordqueue.h), else to its put().
//
// A callback is routed so when its record (the callback's first argument) is
// an instance of record_class, made by the module (recordmaker.h); anything
// else takes the Python path. With book_class, the callback's arguments are
// (record, count, volumes, count, volumes), the volumes counted, and what is
// put is book_class(record, bid volumes, ask volumes) (zephgate.books).
//
// The callback object's class names the callbacks so routed in the attribute
// "_native_pushes", and the object holds its router in "_router" (or a weak
// reference to it: the session holds the router, the object the session weakly).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

namespace velobind {

// The router type of this module (borrowed, made ready on first use), or null
// with an error. Lock held.
PyTypeObject* push_router_type();

// Whether an object is a router of this module.
bool is_push_router(PyObject* object);

// Routes a callback's converted arguments (argv[0] is the callback object) when
// the router has a route for the method and the record is of its class:
// `routed` tells whether it did. False with an error when a put failed (the
// records already put stay). The arguments stay the caller's. Lock held.
bool route_push(PyObject* router, const char* method, PyObject* const* argv, std::size_t count, bool& routed);

}  // namespace velobind
