// The routes of a client's pushed records to its streams (pushrouter.h).
#include "binding/common/pushrouter.h"
#include "binding/common/statictype.h"

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "binding/common/recordmaker.h"
#include "binding/common/recordqueue.h"

namespace velobind {

namespace {

// One callback's route. Its object pointers are borrowed from a tuple in the router's `held` list,
// and exchange_index is -1 when the record names no exchange.
struct Route {
  std::string method;
  PyObject* name;          // the callback's name, the key of the session's tables
  PyObject* record_class;  // borrowed from the strong reference in `held`
  Py_ssize_t key_index;
  Py_ssize_t exchange_index;
  PyObject* book_class;  // or null
};

// The tables `every` and `routes` are the caller's own dictionaries, shared and not copied, so a
// change made to them takes effect at the next push. `list` and `by_method` are C++ objects owned
// by the router, and `by_method` points into `list`.
struct RouterObject {
  PyObject_HEAD
  PyObject* every;
  PyObject* routes;
  PyObject* held;  // a list of what the routes refer to (strong references)
  std::vector<Route>* list;
  // Keyed by the address of the name, not by its text: one text at two addresses gets two entries,
  // and a name's memory must not be reused for another name while its entry stands.
  std::unordered_map<const char*, const Route*>* by_method;  // the directors' names, found once
  PyObject* weakrefs;  // (the callback object holds its router weakly)
};

PyTypeObject g_router_type{};

RouterObject* as_router(PyObject* self) { return reinterpret_cast<RouterObject*>(self); }

PyObject* interned(const char* text) {
  return PyUnicode_InternFromString(text);  // kept by the caller for the process
}

// A stream's record: on its queue when that is of this module, else by its put().
bool put_on(PyObject* stream, PyObject* record) {
  static PyObject* const queue_name = interned("_queue");
  static PyObject* const put_name = interned("put");
  if (!queue_name || !put_name) return false;
  PyObject* queue = PyObject_GetAttr(stream, queue_name);
  if (queue && is_record_queue(queue)) {
    const bool ok = record_queue_put(queue, record);
    Py_DECREF(queue);
    return ok;
  }
  // A stream without the attribute, or with a queue of another kind, is served through put(). The
  // lookup's error is cleared first, since a Python call must not start with an error pending.
  Py_XDECREF(queue);
  PyErr_Clear();
  PyObject* result = PyObject_CallMethodOneArg(stream, put_name, record);
  Py_XDECREF(result);
  return result != nullptr;
}

// Whether a subscription takes a record of the route (an error: -1).
int takes(const Route& route, PyObject* subscription, PyObject* data) {
  static PyObject* const exchange_name = interned("exchange");
  if (!exchange_name) return -1;
  PyObject* exchange = PyObject_GetAttr(subscription, exchange_name);
  if (!exchange) return -1;
  // A false exchange on the subscription accepts every record. Otherwise the record's exchange
  // must equal it, and with exchange_index -1 there is nothing to compare, so the record is taken.
  // An error (-1) passes both branches unchanged.
  int taken = PyObject_Not(exchange);
  if (taken == 0 && route.exchange_index >= 0)
    taken = PyObject_RichCompareBool(PyTuple_GET_ITEM(data, route.exchange_index), exchange, Py_EQ);
  else if (taken == 0)
    taken = 1;  // the record names no exchange
  Py_DECREF(exchange);
  return taken;
}

// What the session's _push does with a record (data: the module's record, which
// names the code; record: what is put).
bool deliver(RouterObject* router, const Route& route, PyObject* data, PyObject* record) {
  // The streams under the callback's name in `every` are served first, then the subscriptions
  // under the record's key. A failing put ends the delivery, so the streams after it miss this
  // record.
  PyObject* every = PyDict_GetItemWithError(router->every, route.name);  // borrowed
  if (!every && PyErr_Occurred()) return false;
  if (every && PyList_Check(every) && PyList_GET_SIZE(every) > 0) {
    Py_INCREF(every);  // a put may run Python code, which may replace it in the table
    bool ok = true;
    for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(every); ++i) ok = put_on(PyList_GET_ITEM(every, i), record);
    Py_DECREF(every);
    if (!ok) return false;
  }
  PyObject* codes = PyDict_GetItemWithError(router->routes, route.name);  // borrowed
  if (!codes) return !PyErr_Occurred();
  if (!PyDict_Check(codes) || PyDict_GET_SIZE(codes) == 0) return true;
  // The unchecked tuple access relies on route_push accepting only the exact record class and on
  // router_add having checked the index against its fields. An unhashable key makes the lookup
  // fail with an error.
  PyObject* takers = PyDict_GetItemWithError(codes, PyTuple_GET_ITEM(data, route.key_index));  // borrowed
  if (!takers) return !PyErr_Occurred();
  if (!PyList_Check(takers)) return true;
  Py_INCREF(takers);
  bool ok = true;
  for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(takers); ++i) {
    PyObject* subscription = PyList_GET_ITEM(takers, i);
    const int taken = takes(route, subscription, data);
    // The choice is made on data, but record is what gets put; the two differ on a route with a
    // book class.
    ok = taken >= 0 && (taken == 0 || put_on(subscription, record));
  }
  Py_DECREF(takers);
  return ok;
}

// book_class(data, bid volumes, ask volumes), as the named tuple's _make makes
// it (a record and two tuples of numbers: recordmaker.h): new reference, or
// null with an error.
PyObject* make_book(PyObject* book_class, PyObject* data, PyObject* bids, PyObject* asks) {
  // PyTuple_SET_ITEM takes over a reference, so each item is given a new one and the caller keeps
  // its own.
  return new_record(reinterpret_cast<PyTypeObject*>(book_class), 3, [&](PyObject* items) {
    PyTuple_SET_ITEM(items, 0, Py_NewRef(data));
    PyTuple_SET_ITEM(items, 1, Py_NewRef(bids));
    PyTuple_SET_ITEM(items, 2, Py_NewRef(asks));
    return true;
  });
}

const Route* find_route(RouterObject* router, const char* method) {
  // A null result is cached too, so an unknown name is searched for only once. The search below
  // does not stop early: when a callback was added twice, the later route wins.
  const auto found = router->by_method->find(method);
  if (found != router->by_method->end()) return found->second;
  const Route* route = nullptr;
  for (const Route& each : *router->list)
    if (each.method == method) route = &each;
  router->by_method->emplace(method, route);
  return route;
}

PyObject* router_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"every", "routes", nullptr};
  PyObject *every = nullptr, *routes = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!O!:push_router", const_cast<char**>(names), &PyDict_Type,
                                   &every, &PyDict_Type, &routes))
    return nullptr;
  PyObject* held = PyList_New(0);
  if (!held) return nullptr;
  auto* router = reinterpret_cast<RouterObject*>(type->tp_alloc(type, 0));
  if (!router) {
    Py_DECREF(held);
    return nullptr;
  }
  router->every = Py_NewRef(every);
  router->routes = Py_NewRef(routes);
  router->held = held;
  router->list = new std::vector<Route>;
  router->by_method = new std::unordered_map<const char*, const Route*>;
  return reinterpret_cast<PyObject*>(router);
}

int router_traverse(PyObject* self, visitproc visit, void* arg) {
  RouterObject* router = as_router(self);
  // The routes' borrowed pointers are not visited: the collector reaches those objects through
  // `held`, and visiting them again would count one reference twice.
  Py_VISIT(router->every);
  Py_VISIT(router->routes);
  Py_VISIT(router->held);
  return 0;
}

int router_clear(PyObject* self) {
  RouterObject* router = as_router(self);
  // The C++ tables are emptied before `held` is dropped, as their borrowed pointers could dangle
  // otherwise. They stay allocated, so a later push finds no route and is left to the caller.
  if (router->list) router->list->clear();
  if (router->by_method) router->by_method->clear();
  Py_CLEAR(router->every);
  Py_CLEAR(router->routes);
  Py_CLEAR(router->held);
  return 0;
}

void router_dealloc(PyObject* self) {
  // Untracking comes first, so the collector cannot traverse a half-cleared object; weak
  // references are cleared while the fields are still intact.
  PyObject_GC_UnTrack(self);
  if (as_router(self)->weakrefs) PyObject_ClearWeakRefs(self);
  router_clear(self);
  RouterObject* router = as_router(self);
  delete router->list;
  delete router->by_method;
  Py_TYPE(self)->tp_free(self);
}

// router.add(callback, record_class, key_index, exchange_index, book_class)
PyObject* router_add(PyObject* self, PyObject* args) {
  RouterObject* router = as_router(self);
  PyObject *name = nullptr, *record_class = nullptr, *book_class = nullptr;
  Py_ssize_t key_index = 0, exchange_index = -1;
  if (!PyArg_ParseTuple(args, "UO!nnO:add", &name, &PyType_Type, &record_class, &key_index, &exchange_index,
                        &book_class))
    return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(record_class);
  if (!PyType_IsSubtype(type, &PyTuple_Type) || (book_class != Py_None && !PyType_Check(book_class)) ||
      (book_class != Py_None &&
       !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(book_class), &PyTuple_Type))) {
    PyErr_SetString(PyExc_TypeError, "push_router.add: a record class and a book class are tuples' subclasses");
    return nullptr;
  }
  PyObject* fields = PyObject_GetAttrString(record_class, "_fields");
  // A class without a `_fields` tuple gives -1, so any key_index is refused below with the
  // ValueError in place of the lookup's own error. With three fields, key_index may be 0 to 2 and
  // exchange_index -1 to 2.
  const Py_ssize_t count = fields && PyTuple_Check(fields) ? PyTuple_GET_SIZE(fields) : -1;
  Py_XDECREF(fields);
  PyErr_Clear();
  if (key_index < 0 || key_index >= count || exchange_index < -1 || exchange_index >= count) {
    PyErr_SetString(PyExc_ValueError, "push_router.add: the indices name members of the record class");
    return nullptr;
  }
  const char* method = PyUnicode_AsUTF8(name);
  if (!method) return nullptr;
  PyObject* interned_name = Py_NewRef(name);
  PyUnicode_InternInPlace(&interned_name);
  PyObject* kept = PyTuple_Pack(3, interned_name, record_class, book_class);
  Py_DECREF(interned_name);
  if (!kept || PyList_Append(router->held, kept) < 0) {
    Py_XDECREF(kept);
    return nullptr;
  }
  // The `held` list now owns the tuple, so its items outlive this release and the route can borrow
  // them.
  Py_DECREF(kept);
  Route route{method, PyTuple_GET_ITEM(kept, 0), record_class, key_index, exchange_index,
              book_class == Py_None ? nullptr : book_class};
  // Routes are added before the first push: the lookups found so far are redone.
  router->list->push_back(std::move(route));
  // The push_back may have moved the routes, leaving the cached pointers dangling, and a name
  // cached as unknown may now have a route.
  router->by_method->clear();
  Py_RETURN_NONE;
}

PyMethodDef g_router_methods[] = {
    {"add", router_add, METH_VARARGS,
     "add(callback, record_class, key_index, exchange_index, book_class): routes a callback's records."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

PyTypeObject* push_router_type() {
  const bool ready = ready_static_type(
      g_router_type, {.name = "zephgate.PushRouter",
                      .doc = "The routes of a session's pushed records to its streams (the module's push_router).",
                      .basicsize = sizeof(RouterObject),
                      .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                      .make = router_new,
                      .dealloc = router_dealloc,
                      .traverse = router_traverse,
                      .clear = router_clear,
                      .methods = g_router_methods,
                      .weaklistoffset = offsetof(RouterObject, weakrefs)});
  return ready ? &g_router_type : nullptr;
}

bool is_push_router(PyObject* object) { return Py_IS_TYPE(object, &g_router_type); }

bool route_push(PyObject* router_object, const char* method, PyObject* const* argv, std::size_t count,
                bool& routed) {
  // Two answers go back. A true return with routed false means nothing was delivered and the push
  // is left to the caller; once routed is true, a false return reports a failed delivery.
  routed = false;
  RouterObject* router = as_router(router_object);
  if (!router->list) return true;
  const Route* route = find_route(router, method);
  // Arguments are counted from argv[1]: a count of 5 covers argv[1] to argv[5], and argv[0] is not
  // read here.
  if (!route || count < 1) return true;
  PyObject* data = argv[1];
  // The types are compared by identity, so even a subclass of the record class is left to the
  // caller.
  if (!data || reinterpret_cast<PyObject*>(Py_TYPE(data)) != route->record_class) return true;
  PyObject* record;
  if (route->book_class) {
    if (count != 5 || !argv[3] || !argv[5] || !PyTuple_CheckExact(argv[3]) || !PyTuple_CheckExact(argv[5]))
      return true;
    routed = true;
    record = make_book(route->book_class, data, argv[3], argv[5]);
    if (!record) return false;
  } else {
    routed = true;
    record = Py_NewRef(data);
  }
  const bool ok = deliver(router, *route, data, record);
  Py_DECREF(record);
  return ok;
}

}  // namespace velobind
