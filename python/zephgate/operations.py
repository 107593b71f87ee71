"""The requests of a module, made from its operation table (the class
table's "signatures"): their names, their answers, and the blocking and
asyncio method of each (zephgate.client re-exports what a session class
uses; its text tells the convention)."""
from __future__ import annotations

import re
from types import ModuleType
from typing import Any, Callable, Mapping, NamedTuple

from . import checks as _checks
from ._typing import SessionLike

__all__ = ["python_name", "Operation", "optional_type", "request_operations", "request_methods", "fill",
           "request_structure", "copy_structure"]


def python_name(operation: str) -> str:
    """A request's method name: `ReqQryOrder` -> `query_order`,
    `ReqOrderInsert` -> `order_insert`, `SubscribeMarketData` ->
    `subscribe_market_data`."""
    name = operation[3:] if operation.startswith("Req") else operation
    if name.startswith("Qry"):
        name = "Query" + name[3:]
    name = re.sub(r"(?<=[a-z0-9])(?=[A-Z])|(?<=[A-Z])(?=[A-Z][a-z])", "_", name)
    return name.lower()


class Operation(NamedTuple):
    """A request operation of an API class, from the module's signatures."""

    name: str               # the API method: ReqQryOrder
    method: str             # the session's method: query_order
    structure: str | None   # the request structure's class, None for (request id) only
    answer: str | None      # the answer's structure class (record), None without
    callback: str | None    # the answer callback
    many: bool              # a query: a list of records after the last page


def optional_type(type_text: str) -> tuple[str, bool]:
    """(the type without `| None`, whether it had it)."""
    if type_text.endswith(" | None"):
        return type_text[:-len(" | None")], True
    return type_text, False


def request_operations(table: Mapping[str, Any]) -> list[Operation]:
    """The request operations of a module's API class: those that take (a
    structure and) a request id and return the API's code."""
    api = table["api"][0]
    signatures = table["signatures"]
    structures = dict(table["structures"])
    callback = table["callback"]
    operations = []
    for function, (result, arguments, _count) in signatures.items():
        if not function.startswith(api + "_") or result != "int":
            continue
        name = function[len(api) + 1:]
        if tuple(arguments[-1:]) != ("int",) or len(arguments) > 2:
            continue
        structure = arguments[0] if len(arguments) == 2 else None
        if structure is not None and structure not in structures:
            continue
        stem = name[3:] if name.startswith("Req") else name
        answer_cb = "OnRsp" + stem
        answer, many = None, False
        shape = signatures.get("%s_%s" % (callback, answer_cb))
        if shape is None:
            answer_cb = None
        else:
            first, optional = optional_type(shape[1][0]) if shape[1] else ("", False)
            answer = first if first in structures else None
            many = optional and tuple(shape[1][-1:]) == ("bool",)
        operations.append(Operation(name, python_name(name), structure, answer, answer_cb, many))
    return operations


def fill(structure: Any, fields: Mapping[str, Any]) -> Any:
    """Sets members of a structure from keyword values as they are (no
    checks: a request's values go through zephgate.checks first); a
    code-set member is its wire code (a `str`), bytes are decoded. A name
    that is no member raises AttributeError."""
    for name, value in fields.items():
        if value.__class__ is bytes:
            value = value.decode("latin-1")
        setattr(structure, name, value)  # an enumeration member is its code, a str
    return structure


def copy_structure(kinds: Any, name: str, structure: Any) -> Any:
    """A new structure of the same class holding the values of every member
    that is set (the program's own structure is left as it was)."""
    copy = type(structure)()
    for member in kinds.members[name]:
        value = getattr(structure, member)
        if value or value.__class__ is not str:
            setattr(copy, member, value)
    return copy


def request_structure(session: SessionLike, name: str, given: Any, fields: Mapping[str, Any], request: str) -> Any:
    """The request's structure: the one given, or one made from the keyword
    values, each checked (zephgate.checks) before anything is set, with the
    session's defaults (`request_defaults`: the trader's InvestorID) for the
    members the program did not give."""
    defaults: Mapping[str, Any] = getattr(session, "request_defaults", {})
    if given is not None:
        if fields:
            raise TypeError("%s: give the request's structure or its members, not both" % request)
        check = _checks.checks_of(session.kinds).structure(name)
        given = check.given(given, request)
        empty = [member for member in defaults if member in check.checkers and getattr(given, member) == ""]
        if empty:   # the session's defaults fill a copy, never the program's own
            given = copy_structure(session.kinds, name, given)
            for member in empty:
                setattr(given, member, defaults[member])
        return given
    check = _checks.checks_of(session.kinds).structure(name)
    if defaults:
        fields = {**{member: value for member, value in defaults.items() if member in check.checkers}, **fields}
    return check.make(fields, request)


def request_methods(module: ModuleType, operation: Operation) -> tuple[Callable[..., Any], Callable[..., Any]]:
    op, structure_name, many = operation.name, operation.structure, operation.many
    text = "%s (%s)" % (operation.method, op)
    blocking: Callable[..., Any]
    awaitable: Callable[..., Any]

    if structure_name is None:
        def bare(self: SessionLike, *, timeout: float | None = None) -> Any:
            return self._request(op, None, many, operation.method, timeout)

        async def bare_async(self: SessionLike, *, timeout: float | None = None) -> Any:
            return await self._request_async(op, None, many, operation.method, timeout)
        blocking, awaitable = bare, bare_async
    else:
        def with_structure(self: SessionLike, request: Any = None, /, *, timeout: float | None = None,
                           **fields: Any) -> Any:
            structure = request_structure(self, structure_name, request, fields, operation.method)
            return self._request(op, structure, many, operation.method, timeout)

        async def with_structure_async(self: SessionLike, request: Any = None, /, *,
                                       timeout: float | None = None, **fields: Any) -> Any:
            structure = request_structure(self, structure_name, request, fields, operation.method)
            return await self._request_async(op, structure, many, operation.method, timeout)
        blocking, awaitable = with_structure, with_structure_async
    blocking.__name__, awaitable.__name__ = operation.method, operation.method + "_async"
    blocking.__doc__ = "Sends %s and waits for its answer (%s)." % (
        text, "the list of records after the last page" if many else "a record")
    awaitable.__doc__ = "The asyncio form of %s." % operation.method
    return blocking, awaitable
