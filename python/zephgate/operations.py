"""The requests of a module, made from its operation table (the class
table's "signatures"): their names, their answers, and the blocking and
asyncio method of each (zephgate.client re-exports what a session class
uses; its text tells the convention)."""
from __future__ import annotations

import inspect
import keyword
import re
from typing import TYPE_CHECKING, Any, Callable, Iterable, Mapping, NamedTuple

from . import checks as _checks
from ._protocols import SessionLike
from .gateclasses import MEMBER_TYPES
from .owner import refuse_inside

if TYPE_CHECKING:
    from .records import RecordKinds

__all__ = ["python_name", "Operation", "optional_type", "request_operations", "request_methods", "fill",
           "request_structure", "request_signature", "publish_structures"]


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


def publish_structures(kinds: RecordKinds, operations: Iterable[Operation], namespace: dict[str, Any]) -> list[str]:
    """Puts the structure class of each request into a namespace (a session's
    module) under its own name: the module's class itself
    (`ordergate.CVeloZephInputOrderField`), which the stubs type with each
    coded member's code set, so that a checker refuses a member of another set
    on a structure the program fills. Returns the names (for `__all__`)."""
    names = list(dict.fromkeys(op.structure for op in operations if op.structure is not None))
    for name in names:
        namespace[name] = getattr(kinds.module, name)
    return names


def request_structure(session: SessionLike, name: str, given: Any, fields: Mapping[str, Any], request: str,
                      before: Callable[[Any], None] | None = None) -> Any:
    """The request's structure, each value checked (zephgate.checks) before
    it is sent: one made from the keyword values, with the session's
    defaults (`request_defaults`: the trader's InvestorID) for the members
    the program did not give; or, for a structure the program gives, the
    request's own copy of it (taken in one step), which is checked and sent
    in its place, so that what another thread sets on the program's own
    meanwhile never goes out unchecked (the session's defaults fill the
    copy's empty members; the program's own is left as it is). `before`
    looks at the copy before its values are checked (order_insert refuses
    an OrderRef there)."""
    defaults: Mapping[str, Any] = getattr(session, "request_defaults", {})
    if given is not None:
        if fields:
            raise TypeError("%s: give the request's structure or its members, not both" % request)
        check = _checks.checks_of(session.kinds).structure(name)
        copy = check.taken(given, request)
        if before is not None:
            before(copy)
        check.given(copy, request)
        for member, value in defaults.items():
            if member in check.checkers and getattr(copy, member) == "":
                setattr(copy, member, value)
        return copy
    check = _checks.checks_of(session.kinds).structure(name)
    if defaults:
        fields = {**{member: value for member, value in defaults.items() if member in check.checkers}, **fields}
    return check.make(fields, request)


class _NotGiven:
    """The default of a member's keyword in a request's signature: a member
    not given is not set."""

    def __repr__(self) -> str:
        return "..."


_NOT_GIVEN = _NotGiven()


def request_signature(kinds: RecordKinds, operation: Operation) -> inspect.Signature:
    """What `inspect.signature` (and so `help()`) shows of a generated
    request, as its stub says: the structure (positional only), then the
    time-out and each member of the structure as keyword-only parameters with
    its type (a coded member: its code set or a code), and the answer."""
    Parameter = inspect.Parameter
    parameters = [Parameter("self", Parameter.POSITIONAL_ONLY)]
    if operation.structure is not None:
        parameters.append(Parameter("request", Parameter.POSITIONAL_ONLY, default=None,
                                    annotation=getattr(kinds.module, operation.structure) | None))
    parameters.append(Parameter("timeout", Parameter.KEYWORD_ONLY, default=None, annotation=float | None))
    if operation.structure is not None:
        declared = kinds.types.get(operation.structure, ())
        for index, member in enumerate(kinds.members[operation.structure]):
            if keyword.iskeyword(member):   # no keyword can name it: the structure's member only
                continue
            kind = kinds.kinds[operation.structure][index]
            codes = kinds.code_set_of(declared[index]) if kind == "char" and index < len(declared) else None
            annotation = kinds.codes[codes] | str if codes else MEMBER_TYPES[kind]
            parameters.append(Parameter(member, Parameter.KEYWORD_ONLY, default=_NOT_GIVEN, annotation=annotation))
    answer: Any = kinds.record(operation.answer) if operation.answer else Any
    return inspect.Signature(parameters, return_annotation=list[answer] if operation.many else answer)


def request_methods(kinds: RecordKinds, operation: Operation) -> tuple[Callable[..., Any], Callable[..., Any]]:
    """The blocking and the asyncio method of a request; their signature is
    request_signature's, their keywords are checked when called."""
    op, structure_name, many = operation.name, operation.structure, operation.many
    text = "%s (%s)" % (operation.method, op)
    blocking: Callable[..., Any]
    awaitable: Callable[..., Any]

    if structure_name is None:
        def bare(self: SessionLike, *, timeout: float | None = None) -> Any:
            refuse_inside(operation.method)
            return self._request(op, None, many, operation.method, timeout)

        async def bare_async(self: SessionLike, *, timeout: float | None = None) -> Any:
            return await self._request_async(op, None, many, operation.method, timeout)
        blocking, awaitable = bare, bare_async
    else:
        def with_structure(self: SessionLike, request: Any = None, /, *, timeout: float | None = None,
                           **fields: Any) -> Any:
            refuse_inside(operation.method)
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
    signature = request_signature(kinds, operation)
    for method in (blocking, awaitable):
        setattr(method, "__signature__", signature)   # what inspect and help() show
        method.__module__ = kinds.namespace             # the session's module, where help() says it is
    return blocking, awaitable
