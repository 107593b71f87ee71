"""The callback class of a session class, made from the module's signatures:
each callback hands the records of what the API gives it to the session's
handler for its shape (zephgate.client's text lists them).

The records are made on the API's thread by the module itself: the class
names the module's record maker of each structure its callbacks take
(`_native_records`, binding/common/recordmaker.h), and the module's director
passes the record in place of the structure it would lend (or the dictionary
it would make), so a callback has its records in hand without a Python frame
per record. A module without record makers is read by the makers of Python
(zephgate.records) instead."""
from __future__ import annotations

from typing import Any, Callable, Mapping, Sequence

from ._protocols import SessionLike
from .operations import optional_type

__all__ = ["callback_class", "callback_shape"]


def callback_shape(arguments: Sequence[str], structures: Mapping[str, Any], info: str) -> str:
    kinds = []
    for argument in arguments:
        text, optional = optional_type(argument)
        if text == info:
            kinds.append("info")
        elif text in structures:
            kinds.append("record?" if optional else "record")
        else:
            kinds.append(text)
    shape = tuple(kinds)
    if shape == ():
        return "connected"
    if shape == ("int",):
        return "disconnected"
    if shape == ("info", "int", "bool"):
        return "error"
    if shape == ("record", "info", "int"):
        return "answer"
    if shape in (("record?", "info", "int", "bool"), ("record", "info", "int", "bool")):
        return "page"
    if shape == ("record",):
        return "push"
    return "other"


def callback_class(session_cls: type[SessionLike]) -> type:
    """The callback class of a session class: one method per callback of the
    module, each copying what it gets and calling the session's handler."""
    module, kinds = session_cls.module, session_cls.kinds
    table = kinds.table
    base = getattr(module, table["callback"])
    prefix = table["callback"] + "_"
    structures = kinds.members
    info = "CVeloZephRspInfoField"
    as_dict = table.get("records") == "dict"
    native_records: dict[str, Any] = {}
    for function, (_result, arguments, _count) in table["signatures"].items():
        for argument in arguments if function.startswith(table["callback"] + "_") else ():
            text, _ = optional_type(argument)
            made = kinds.native(text) if text in structures else None
            if made is not None:
                native_records[text] = made
    # (_session_threads: the module marks the API's threads that call it as
    # a session's own, zephgate.owner.inside.)
    namespace: dict[str, Any] = {"__slots__": ("_session",), "_session_threads": True}
    if native_records:
        namespace["_native_records"] = native_records
        # Pushes that the module's director hands to the session's streams
        # itself, through the router the session gives the object (_router).
        routes = getattr(session_cls, "_native_routes", None)
        pushes = tuple(routes()) if routes is not None else ()
        if pushes:
            namespace["_native_pushes"] = pushes
            namespace["__slots__"] = ("_session", "_router")
    for function, (_result, arguments, _count) in table["signatures"].items():
        if not function.startswith(prefix):
            continue
        callback = function[len(prefix):]
        shape = callback_shape(arguments, structures, info)
        copiers: list[Any] = []
        for argument in arguments:
            text, _ = optional_type(argument)
            if text == info:
                copiers.append(_INFO)
            elif text in native_records:
                copiers.append(_Made(native_records[text], kinds.record(text),
                                     kinds.dict_reader(text) if as_dict else None))
            elif text in structures:
                copiers.append(kinds.dict_reader(text) if as_dict else kinds.copier(text))
            else:
                copiers.append(None)
        namespace[callback] = _make_callback(callback, shape, copiers, as_dict and info not in native_records,
                                             getattr(session_cls, "_on_" + callback, None) is not None,
                                             getattr(session_cls, "_first_" + callback, None) is not None)
    return type("_" + session_cls.__name__ + "Callbacks", (base,), namespace)


_INFO = object()  # marks the answer's information among a callback's arguments


class _Made:
    """A record that the module makes itself: passed on as it comes (a
    structure, or a module's dictionary, given by a caller in Python is made
    into its record here)."""

    __slots__ = ("make", "cls", "read_dict")

    def __init__(self, make: Callable[[Any], Any], cls: type, read_dict: Callable[[Any], Any] | None) -> None:
        self.make, self.cls, self.read_dict = make, cls, read_dict

    def __call__(self, record: Any) -> Any:
        if record.__class__ is self.cls:
            return record
        if self.read_dict is not None and isinstance(record, dict):
            return self.read_dict(record)
        return self.make(record)


def _info(info: Any, as_dict: bool) -> tuple[int, str]:
    if info is None:
        return 0, ""
    if as_dict or isinstance(info, dict):
        return info.get("ErrorID", 0), info.get("ErrorMsg", "")
    return info.ErrorID, info.ErrorMsg


def _make_callback(callback: str, shape: str, copiers: list[Any], as_dict: bool,
                   custom_handler: bool = True, first: bool = False) -> Callable[..., None]:
    # Each callback copies what the API lends it, then hands the session's
    # handler to the session's owner (zephgate.owner): run now when no other
    # thread holds the session, else after what that thread runs. A
    # `_first_<callback>` of the session's class is called before, on the
    # API's thread, with the same values: what must be set before anything
    # else can be sent (an order's login).
    made = _bare_callback(callback, shape, copiers, as_dict, custom_handler)
    if not first:
        return made
    hook = "_first_" + callback

    def with_first(self: Any, *arguments: Any) -> None:
        session = self._session()
        if session is None:
            return
        getattr(session, hook)(*arguments)
        made(self, *arguments)
    with_first.__name__ = made.__name__
    return with_first


def _bare_callback(callback: str, shape: str, copiers: list[Any], as_dict: bool,
                   custom_handler: bool = True) -> Callable[..., None]:
    custom = "_on_" + callback
    copy: Any = copiers[0] if copiers else None

    if shape == "answer":
        def answer(self: Any, record: Any, info: Any, request_id: int) -> None:
            session = self._session()
            if session is None:   # collected: its close has begun
                return
            handler = getattr(session, custom, None)
            code, text = _info(info, as_dict)
            copied = None if record is None else copy(record)
            if handler is not None:
                session._owner.run(handler, copied, code, text, request_id)
            else:
                session._owner.run(session._answer, request_id, copied, code, text)
        return answer
    if shape == "page":
        def page(self: Any, record: Any, info: Any, request_id: int, last: bool) -> None:
            session = self._session()
            if session is None:   # collected: its close has begun
                return
            handler = getattr(session, custom, None)
            code, text = _info(info, as_dict)
            copied = None if record is None else copy(record)
            if handler is not None:
                session._owner.run(handler, copied, code, text, request_id, last)
            else:
                session._owner.run(session._page, request_id, copied, code, text, last)
        return page
    if shape == "push" and isinstance(copy, _Made) and not custom_handler:
        cls, make = copy.cls, copy

        # The session's class has no handler of its own for it: every record
        # goes to the default, without a look for one per record.
        def push_made_by_default(self: Any, record: Any) -> None:
            if record.__class__ is not cls:
                record = make(record)
            session = self._session()
            if session is None:   # collected: its close has begun
                return
            session._owner.run(session._push, callback, record)
        return push_made_by_default
    if shape == "push" and isinstance(copy, _Made):
        cls, make = copy.cls, copy

        def push_made(self: Any, record: Any) -> None:
            session = self._session()
            if session is None:   # collected: its close has begun
                return
            handler = getattr(session, custom, None)
            if record.__class__ is not cls:
                record = make(record)
            if handler is not None:
                session._owner.run(handler, record)
            else:
                session._owner.run(session._push, callback, record)
        return push_made
    if shape == "error":
        def error(self: Any, info: Any, request_id: int, last: bool) -> None:
            code, text = _info(info, as_dict)
            session = self._session()
            if session is None:   # collected: its close has begun
                return
            session._owner.run(session._answer, request_id, None, code, text)
        return error
    if shape == "push":
        def push(self: Any, record: Any) -> None:
            session = self._session()
            if session is None:   # collected: its close has begun
                return
            handler = getattr(session, custom, None)
            copied = copy(record)
            if handler is not None:
                session._owner.run(handler, copied)
            else:
                session._owner.run(session._push, callback, copied)
        return push
    if shape == "connected":
        def connected(self: Any) -> None:
            session = self._session()
            if session is None:   # collected: its close has begun
                return
            session._owner.run(session._connected)
        return connected
    if shape == "disconnected":
        def disconnected(self: Any, reason: int) -> None:
            session = self._session()
            if session is None:   # collected: its close has begun
                return
            session._owner.run(session._disconnected, reason)
        return disconnected

    def other(self: Any, *arguments: Any) -> None:
        # A lent structure never leaves the call: records are copied, the
        # answer's information becomes its code and text (two values).
        values: list[Any] = []
        for function, argument in zip(copiers, arguments):
            if function is _INFO:
                values.extend(_info(argument, as_dict))
            elif function is None or argument is None:
                values.append(argument)
            else:
                values.append(function(argument))
        session = self._session()
        if session is None:
            return
        handler = getattr(session, custom, None)
        if handler is not None:
            session._owner.run(handler, *values)
        else:
            session._owner.run(session._unhandled, callback, *values)
    return other
