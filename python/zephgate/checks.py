"""The checks of every value the client sends, made once per structure from
what the module's class table declares of each member: its kind (text,
one-byte code, integer, floating point), its declared type and size, and the
code set of a coded member. Nothing reaches the API before every value of a
request has passed, so a wrong value never becomes a wrong order:

- a coded member takes a member of its own code set (`Direction.Buy`) or
  one of the set's wire codes (`"0"`); a member of another set, an unknown
  code or None raises (TypeError, ValueError) naming the codes it takes;
- a text takes a `str` (None raises); one longer than its member raises
  ValueError with the limit in bytes (a text is never cut); a code that
  names something (a member whose name ends in `ID`: SecurityID,
  ExchangeID, OrderSysID, ...) takes ASCII only; a text the wire's
  character set (GB2312) cannot carry raises instead of losing characters;
- an integer member takes an `int` (a bool only where the member is a
  flag, a float never) within the member's size; a floating-point member an
  `int` or a `float` that is finite (not NaN, not an infinity); a price
  is at or above 0, an order's volume above 0;
- a keyword that is no member raises TypeError naming the request and the
  nearest member names.

The messages name the request, the parameter and what it accepts, never the
binding's own type names.

    check = checks_of(session.kinds).structure("CVeloZephInputOrderField")
    structure = check.make({"SecurityID": "600000", ...}, "order_insert")

`subscription_codes(session, codes, exchange, kind)` checks the codes and
the exchange of a level-1 or level-2 (un)subscription the same way.
"""
from __future__ import annotations

import difflib
import enum
import math
import threading
import weakref
from typing import Any, Callable, Mapping

from .records import RecordKinds, record_name

__all__ = ["Checks", "StructureChecks", "checks_of", "subscription_codes", "ASCII_SUFFIX"]

# A text member whose name ends so is a code that names something (a
# security, an investor, an order): ASCII only.
ASCII_SUFFIX = "ID"
# A text member whose name holds this is a secret: its value is never shown.
SECRET = "Password"
# Integer members that are flags: True and False are their 1 and 0.
FLAG_TYPES = frozenset({"TVeloZephBoolType"})
# Declared types whose values have a lower bound: prices are at or above 0
# (0 is a market order's price); the volume of an order or a transfer
# (VolumeTotalOriginal, Volume) is above 0.
AT_LEAST_ZERO = frozenset({"TVeloZephPriceType"})
ABOVE_ZERO = {"TVeloZephVolumeType": frozenset({"VolumeTotalOriginal", "Volume"})}
INT_RANGES = {"short": (-2 ** 15, 2 ** 15 - 1), "int": (-2 ** 31, 2 ** 31 - 1),
              "int64": (-2 ** 63, 2 ** 63 - 1)}
# The longest text a member declared without its size (a typedef) is
# probed for.
LONGEST_PROBED = 4096
CODES_SHOWN = 12

Checker = Callable[[Any, str], Any]


def _code_list(codes: type[enum.Enum]) -> str:
    members = list(codes)
    shown = ", ".join("%s %r" % (member.name, member.value) for member in members[:CODES_SHOWN])
    return shown + (", ..." if len(members) > CODES_SHOWN else "")


def _shown(value: Any) -> str:
    if isinstance(value, enum.Enum):
        return "%s.%s" % (type(value).__name__, value.name)
    return "%s %r" % (type(value).__name__, value)


def coded_checker(name: str, codes: type[enum.Enum]) -> Checker:
    """A coded member's check: its set's member or wire code -> the code."""
    known = {member.value for member in codes}
    accepted = "a member of %s or one of its codes (%s)" % (name, _code_list(codes))

    def check_code(value: Any, where: str) -> Any:
        if isinstance(value, enum.Enum):
            # A member of this set; one of a set of the same name of another
            # module (quotes.ExchangeID for trader's ExchangeID) is the same code.
            if (type(value) is codes or type(value).__name__ == name) and value.value in known:
                return value.value
            raise TypeError("%s takes %s, not %s" % (where, accepted, _shown(value)))
        if value.__class__ is bytes:
            value = value.decode("latin-1")
        if isinstance(value, str):
            if value in known:
                return value
            raise ValueError("%s takes %s, not %r" % (where, accepted, value))
        raise TypeError("%s takes %s, not %s" % (where, accepted, _shown(value)))
    return check_code


def char_checker() -> Checker:
    """A one-byte member without a code set: one ASCII character ('' for none)."""
    def check(value: Any, where: str) -> Any:
        if value.__class__ is bytes:
            value = value.decode("latin-1")
        if not isinstance(value, str) or isinstance(value, enum.Enum):
            raise TypeError("%s takes one character, not %s" % (where, _shown(value)))
        if len(value) > 1 or not value.isascii():
            raise ValueError("%s takes one ASCII character, not %r" % (where, value))
        return value
    return check


def text_checker(limit: int, ascii_only: bool, secret: bool = False) -> Checker:
    """A text member's check: a str of at most `limit` bytes (UTF-8, as the
    binding counts them), ASCII only for a code. A secret's value (a
    password) is never shown in a message."""
    what = "an ASCII text" if ascii_only else "a text"

    def shown(value: Any) -> str:
        return "a value of type %s" % type(value).__name__ if secret else _shown(value)

    def check(value: Any, where: str) -> Any:
        if value.__class__ is bytes:
            value = value.decode("latin-1")
        if not isinstance(value, str) or isinstance(value, enum.Enum):
            raise TypeError("%s takes %s of at most %d bytes, not %s" % (where, what, limit, shown(value)))
        text = "the text given" if secret else repr(value)
        if "\0" in value:
            raise ValueError("%s takes %s without NUL characters, not %s" % (where, what, text))
        if value.isascii():
            size = len(value)
        elif ascii_only:
            raise ValueError("%s takes ASCII characters only, not %s" % (where, text))
        else:
            try:
                value.encode("gb2312")
            except UnicodeEncodeError:
                raise ValueError("%s: %s has characters the wire's character set (GB2312) cannot carry"
                                 % (where, text)) from None
            size = len(value.encode("utf-8"))
        if size > limit:
            raise ValueError("%s takes at most %d bytes, not %d (%s): a text is never cut"
                             % (where, limit, size, text))
        return value
    return check


def int_checker(kind: str, flag: bool, minimum: int | None) -> Checker:
    low, high = INT_RANGES[kind]
    if minimum is not None:
        low = max(low, minimum)
    what = "an int or a bool" if flag else "an int"

    def check(value: Any, where: str) -> Any:
        if value.__class__ is bool or isinstance(value, enum.Enum) or not isinstance(value, int):
            if flag and isinstance(value, bool):
                return int(value)
            raise TypeError("%s takes %s, not %s" % (where, what, _shown(value)))
        if not low <= value <= high:
            raise ValueError("%s takes %s from %d to %d, not %d" % (where, what, low, high, value))
        return value
    return check


def float_checker(minimum: float | None) -> Checker:
    bound = "" if minimum is None else " at or above %g" % minimum

    def check(value: Any, where: str) -> Any:
        if value.__class__ is bool or not isinstance(value, (int, float)):
            raise TypeError("%s takes a finite number%s, not %s" % (where, bound, _shown(value)))
        number = float(value)
        if not math.isfinite(number):
            raise ValueError("%s takes a finite number%s, not %r" % (where, bound, number))
        if minimum is not None and number < minimum:
            raise ValueError("%s takes a number at or above %g, not %r" % (where, minimum, value))
        return number
    return check


def probed_limit(cls: type, member: str) -> int:
    """The longest text (bytes) a member takes, found by setting texts on a
    scratch structure: for a member the table declares by a typedef without
    its size (level 2), the binding alone knows it."""
    scratch = cls()
    low, high = 0, LONGEST_PROBED
    while low < high:
        middle = (low + high + 1) // 2
        try:
            setattr(scratch, member, "0" * middle)
        except (TypeError, ValueError, OverflowError):
            high = middle - 1
        else:
            low = middle
    return low


class StructureChecks:
    """The checks of one structure's members (made once, by Checks)."""

    def __init__(self, kinds: RecordKinds, structure: str) -> None:
        self.structure = structure
        self.record = record_name(structure)
        self.members = kinds.members[structure]
        self.cls: type = getattr(kinds.module, structure)
        kinds_of = kinds.kinds[structure]
        declared = kinds.types.get(structure, ())
        self.checkers: dict[str, Checker] = {}
        self.coded: set[str] = set()   # the members of a code set
        for index, member in enumerate(self.members):
            typedef = declared[index] if index < len(declared) else ""
            self.checkers[member] = self._checker(kinds, member, kinds_of[index], typedef)

    def _checker(self, kinds: RecordKinds, member: str, kind: str, typedef: str) -> Checker:
        if kind == "char":
            name = kinds.code_set_of(typedef)
            if not name:
                return char_checker()
            self.coded.add(member)
            return coded_checker(name, kinds.codes[name])
        if kind == "text":
            if typedef.startswith("char [") and typedef.endswith("]"):
                limit = int(typedef[len("char ["):-1]) - 1
            else:
                limit = probed_limit(self.cls, member)
            return text_checker(limit, member.endswith(ASCII_SUFFIX), SECRET in member)
        if kind == "double":
            return float_checker(0.0 if typedef in AT_LEAST_ZERO else None)
        minimum = 1 if member in ABOVE_ZERO.get(typedef, ()) else None
        return int_checker(kind, typedef in FLAG_TYPES, minimum)

    def unknown(self, name: str, request: str) -> TypeError:
        near = difflib.get_close_matches(name, self.members, n=3, cutoff=0.6)
        if not near:
            near = [member for member in self.members if member.lower() == name.lower()]
        hint = "; did you mean %s?" % " or ".join(near) if near else \
            "; its members: %s" % ", ".join(self.members)
        return TypeError("%s: %r is no member of %s%s" % (request, name, self.record, hint))

    def values(self, fields: Mapping[str, Any], request: str,
               names: Mapping[str, str] | None = None) -> dict[str, Any]:
        """The values to set, each checked (a code-set member as its code);
        TypeError or ValueError at the first one refused."""
        checked = {}
        for member, value in fields.items():
            check = self.checkers.get(member)
            if check is None:
                raise self.unknown(member, request)
            parameter = names.get(member, member) if names else member
            where = "%s: %s" % (request, parameter) if parameter == member else \
                "%s: %s (%s)" % (request, parameter, member)
            checked[member] = check(value, where)
        return checked

    def given(self, target: Any, request: str) -> Any:
        """Checks a structure the program made itself (the binding has checked
        the type and size of each value it set): every code it holds is one
        of its set's (an unset one, NUL, passes) and no number is NaN or an
        infinity."""
        if not isinstance(target, self.cls):
            raise TypeError("%s takes a structure %s.%s or its members as keywords, not %s"
                            % (request, self.cls.__module__, self.cls.__name__, _shown(target)))
        for member, check in self.checkers.items():
            value = getattr(target, member)
            if value.__class__ is float:
                if not math.isfinite(value):
                    raise ValueError("%s: %s takes a finite number, not %r" % (request, member, value))
            elif value.__class__ is str and len(value) <= 1 and member in self.coded:
                if value not in ("", "\0"):
                    check(value, "%s: %s" % (request, member))
        return target

    def make(self, fields: Mapping[str, Any], request: str, names: Mapping[str, str] | None = None) -> Any:
        """A new structure with the values given, every one checked first."""
        checked = self.values(fields, request, names)
        target = self.cls()
        for member, value in checked.items():
            setattr(target, member, value)
        return target


class Checks:
    """The checks of a module's structures (its RecordKinds), each made on
    first use and kept."""

    def __init__(self, kinds: RecordKinds) -> None:
        self.kinds = kinds
        self._made: dict[str, StructureChecks] = {}
        self._lock = threading.Lock()

    def structure(self, structure: str) -> StructureChecks:
        found = self._made.get(structure)
        if found is None:
            with self._lock:
                found = self._made.get(structure)
                if found is None:
                    found = self._made[structure] = StructureChecks(self.kinds, structure)
        return found


_checks: "weakref.WeakKeyDictionary[RecordKinds, Checks]" = weakref.WeakKeyDictionary()
_checks_lock = threading.Lock()


def checks_of(kinds: RecordKinds) -> Checks:
    """The checks of a module's structures (one object per RecordKinds)."""
    found = _checks.get(kinds)
    if found is None:
        with _checks_lock:
            found = _checks.get(kinds)
            if found is None:
                found = _checks[kinds] = Checks(kinds)
    return found


def subscription_codes(session: Any, codes: Any, exchange: Any, kind: str | None,
                       what: str = "subscribe") -> list[Any]:
    """The codes of a market session's (un)subscription as a list, after
    checking each and the exchange: a security code is a `str` (bytes are
    refused, as a code is never guessed from them) of ASCII characters
    without spaces, no longer than the answer's code member, and needs an
    exchange (a member of the ExchangeID code set or its code); a market id
    is a member of its code set or its code, without an exchange."""
    found = session.kind(kind or session.default_kind)
    check = checks_of(session.kinds).structure(found.answer)
    request = "%s %s" % (what, found.name)
    if codes is None:
        raise TypeError("%s: codes takes a code or a list of codes, not None" % request)
    listed = [codes] if isinstance(codes, (str, bytes)) else list(codes)
    where = "%s: codes (%s)" % (request, found.key)
    member_check = check.checkers.get(found.key)
    for code in listed:
        if isinstance(code, (bytes, bytearray)):
            raise TypeError("%s takes a str, not %s" % (where, _shown(code)))
        if member_check is not None:
            member_check(code, where)
        if isinstance(code, str) and any(character.isspace() for character in code):
            raise ValueError("%s takes no spaces, not %r" % (where, code))
    if not found.by_market and "ExchangeID" in check.checkers:
        if exchange is None:
            raise TypeError("%s: exchange is required (a member of ExchangeID or one of its codes)" % request)
        check.checkers["ExchangeID"](exchange, "%s: exchange" % request)
    return listed
