#pragma once
// The module functions of a module's callback class, as templates over the module's
// traits (apiclass.h) and its director class (a SpiDirector<Traits> constructible
// from the Python object it serves):
//   <Spi>_<callback>   calls the callback on the instance's native object (with the
//                      upcall guard: the instance's own director reaching the
//                      callback class's method does nothing)
//   new_<Spi>          a director for an instance of a subclass, the plain callback
//                      class (whose callbacks do nothing) for None; TypeError for an
//                      object that takes no weak reference (director.h)
//   delete_<Spi>, disown_<Spi>, <Spi>_swigregister, <Spi>_swiginit
#include <tuple>
#include <utility>

#include "binding/common/apiclass.h"

namespace velobind {

template <class Traits, class DirectorT>
class CallbackClass {
 public:
  using Spi = typename Traits::Spi;

  // Body of <Spi>_<callback>: the instance, then the callback's arguments (a
  // structure may be None).
  template <class... A>
  static PyObject* call_callback(const char* function, void (Spi::*callback)(A...), PyObject* args) {
    return call_callback(function, callback, args, std::index_sequence_for<A...>());
  }

  static PyObject* make(PyObject* self) {
    Spi* spi;
    DirectorT* director = nullptr;
    {
      LockRelease unlocked;
      if (self == Py_None)
        spi = new Plain;
      else
        spi = director = new DirectorT(self);
    }
    // One that cannot be watched is refused (director.h).
    if (director && (!director->watch_self(Traits::kSpiClass) || !director->load_records())) {
      destroy(spi);
      return nullptr;
    }
    PyObject* pointer = wrap_pointer(spi, Traits::spi_type().get(), kWrapOwn | kWrapBare);
    if (!pointer) destroy(spi);
    return pointer;
  }

  static PyObject* remove(PyObject* arg, const char* function) {
    // The one lookup of the pointer object, which may run Python code: the check
    // and the deletion read that pointer object alone, so nothing registers the
    // callback object in between. None deletes nothing.
    if (arg == Py_None) Py_RETURN_NONE;
    const FoundPointer found(arg);
    PyObject* pointer = found.object();
    if (!pointer) return type_error(function);
    // An API object still calls a registered callback object, until its Release
    // has ended: it stays.
    void* native = nullptr;
    if (convert_pointer(pointer, &native, Traits::spi_type().get()) == PtrResult::ok && native &&
        ApiObjects<Traits>::callback_registered(native)) {
      PyErr_Format(PyExc_RuntimeError,
                   "%s: the callback object is registered with an API object whose Release has not ended",
                   function);
      return nullptr;
    }
    return delete_native(pointer, Traits::spi_type().get(), function, destroy);
  }

  static PyObject* disown(PyObject* arg, const char* function) {
    if (arg == Py_None) Py_RETURN_NONE;
    // Looked up once and held: a pointer object that only the lookup made would
    // take its native object with it as it goes.
    const FoundPointer found(arg);
    void* native = nullptr;
    if (!found.get() || convert_pointer(found.object(), &native, Traits::spi_type().get()) == PtrResult::mismatch)
      return type_error(function);
    auto* director = dynamic_cast<Director*>(static_cast<Spi*>(native));
    if (!check_self_alive(director, function, 1, Traits::spi_type().get()->display)) return nullptr;
    if (director) director->disown();
    Py_RETURN_NONE;
  }

 private:
  // A callback object made for None: the callback class itself.
  class Plain final : public Spi {};

  // Argument 1 is no callback object: TypeError, null.
  static PyObject* type_error(const char* function) {
    raise_argument_error(Conv::type_error, function, 1, Traits::spi_type().get()->display);
    return nullptr;
  }

  static void destroy(void* native) {
    auto* spi = static_cast<Spi*>(native);
    if (auto* director = dynamic_cast<Director*>(spi))
      delete director;
    else
      delete static_cast<Plain*>(spi);
  }

  // The native callback object behind `pointer` (argument 1 of a callback class
  // function), or null with the argument's error.
  static Spi* callback_object(PyObject* pointer, const char* function) {
    void* native = nullptr;
    return callback_argument(pointer, &native, Traits::spi_type().get(), function, 1, kPtrNoNone)
               ? static_cast<Spi*>(native)
               : nullptr;
  }

  template <class... A, std::size_t... I>
  static PyObject* call_callback(const char* function, void (Spi::*callback)(A...), PyObject* args,
                                 std::index_sequence<I...>) {
    PyObject* objs[1 + sizeof...(A)];
    if (!unpack_objects(args, function, objs)) return nullptr;
    // The instance's pointer object, looked up once (that may run Python code), so
    // that it can be read again after the other arguments' conversions.
    const FoundPointer found(objs[0]);
    PyObject* pointer = found.object();
    if (!pointer) return type_error(function);
    Spi* spi = callback_object(pointer, function);
    if (!spi) return nullptr;
    std::tuple<Arg<A>...> held;
    if (!convert_arguments(held, objs, function, true, std::index_sequence<I...>())) return nullptr;
    // Converting them may have run Python code that deleted the callback object or
    // freed a structure.
    // (A pointer object's address changes only as it is detached.)
    if (!callback_object(pointer, function) || !(recheck_argument(std::get<I>(held)) && ...)) return nullptr;
    const auto* director = dynamic_cast<const Director*>(spi);
    if (!check_self_alive(director, function, 1, Traits::spi_type().get()->display)) return nullptr;
    // Upcall guard: the instance's own director reached the callback class's
    // method, which does nothing; calling the director again would recurse.
    if (director && director->get_self() == objs[0]) Py_RETURN_NONE;
    CallbackFromPython scope;
    (spi->*callback)(std::get<I>(held).get()...);
    if (scope.failed()) return nullptr;
    Py_RETURN_NONE;
  }
};

}  // namespace velobind
