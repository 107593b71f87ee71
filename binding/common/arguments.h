#pragma once
// Arguments of the API class and callback class functions of a module, one
// holder per native parameter type. Each holder converts its Python object (with the
// interpreter lock held) and raises the argument's error:
//   TypeError / OverflowError "in method '<function>', argument <n> of type '<type>'"
// and keeps the native value for the call.
//
//   Arg<int>, Arg<E> (E an API enum)    a Python int (bool too) in the 32-bit range; an
//                                        enum names its type by EnumName<E>::text
//   Arg<bool>                            True or False only
//   Arg<const char*>, Arg<char*>         a str (its UTF-8 bytes) or a char * proxy; None refused
//   Arg<S*>                              an API structure; None gives null where allowed
#include <climits>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "binding/common/pyconvert.h"
#include "binding/common/structures.h"

namespace velobind {

// The type name errors give an API enum E: the module specialises it, e.g.
//   template <> struct EnumName<NS::E> { static constexpr const char* text = "NS::E"; };
template <class E>
struct EnumName;

template <class T>
struct Arg;

template <>
struct Arg<int> {
  static constexpr const char* kType = "int";
  bool convert(PyObject* obj, const char* function, int position, bool) {
    const Conv r = as_int(obj, &value);
    if (r != Conv::ok) raise_argument_error(r, function, position, kType);
    return r == Conv::ok;
  }
  int get() const { return value; }
  int value = 0;
};

template <class E>
  requires std::is_enum_v<E>
struct Arg<E> {
  bool convert(PyObject* obj, const char* function, int position, bool) {
    const Conv r = as_int(obj, &value);
    if (r != Conv::ok) raise_argument_error(r, function, position, EnumName<E>::text);
    return r == Conv::ok;
  }
  // Passed on as given, also outside the enum's values.
  E get() const { return static_cast<E>(value); }
  int value = 0;
};

template <>
struct Arg<bool> {
  bool convert(PyObject* obj, const char* function, int position, bool) {
    if (!PyBool_Check(obj)) {
      raise_argument_error(Conv::type_error, function, position, "bool");
      return false;
    }
    value = obj == Py_True;
    return true;
  }
  bool get() const { return value; }
  bool value = false;
};

template <>
struct Arg<const char*> {
  bool convert(PyObject* obj, const char* function, int position, bool) {
    if (obj == Py_None || text.convert(obj) != Conv::ok) {
      raise_argument_error(Conv::type_error, function, position, "char *");
      return false;
    }
    return true;
  }
  const char* get() const { return text.get(); }
  TextArg text;
};

// A text parameter the API declares without const: the same argument.
template <>
struct Arg<char*> : Arg<const char*> {
  char* get() const { return const_cast<char*>(text.get()); }
};

// A structure: found by the pointer rule; a freed or revoked one raises
// ReferenceError. Before the interpreter lock is released for the call,
// recheck() (other conversions may have run Python code) and pin().
template <class S>
struct Arg<S*> {
  bool convert(PyObject* obj, const char* function_name, int position, bool none_allowed) {
    function = function_name;
    argument = position;
    return structure.find(obj, structure_type<S>(), function, position, none_allowed);
  }
  bool recheck() const { return !structure.proxy() || structure.check(function, argument); }
  void pin() {
    if (structure.address()) pin_.emplace(structure.address());
  }
  void unpin() {
    if (pin_) pin_->release();
  }
  S* get() const { return reinterpret_cast<S*>(structure.address()); }

  StructureArgument structure;
  std::optional<StructurePin> pin_;
  const char* function = nullptr;
  int argument = 0;
};

// The objects of a function whose argument 1 is the object it works on: with
// N == 1 the single object itself (METH_O), otherwise an argument tuple of
// exactly N items (the count error otherwise).
template <std::size_t N>
bool unpack_objects(PyObject* args, const char* function, PyObject* (&objs)[N]) {
  if constexpr (N == 1) {
    objs[0] = args;
    return true;
  } else {
    return unpack_arguments(args, function, N, N, objs) >= 0;
  }
}

// Converts objs[1], objs[2] ... into the holders of `held` (arguments 2, 3 ...),
// stopping at the first error.
template <class... H, std::size_t... I>
bool convert_arguments(std::tuple<H...>& held, PyObject* const* objs, const char* function,
                       bool none_allowed, std::index_sequence<I...>) {
  (void)function, (void)none_allowed;  // unused without arguments
  return (std::get<I>(held).convert(objs[I + 1], function, static_cast<int>(I) + 2, none_allowed) &&
          ...);
}

// Structure pins around the call; scalars have none.
template <class H>
bool recheck_argument(const H& h) {
  if constexpr (requires { h.recheck(); }) return h.recheck();
  return true;
}
template <class H>
void pin_argument(H& h) {
  if constexpr (requires { h.pin(); }) h.pin();
}
template <class H>
void unpin_argument(H& h) {
  if constexpr (requires { h.unpin(); }) h.unpin();
}

}  // namespace velobind
