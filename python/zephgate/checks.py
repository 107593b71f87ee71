"""The checks of every value the client sends, made once per structure from
what the module's class table declares of each member: its kind (text,
one-byte code, integer, floating point), its declared type and size, and the
code set of a coded member. Nothing reaches the API before every value of a
request has passed, so a wrong value never becomes a wrong order:

- a coded member takes a member of its own code set (`Direction.Buy`) or
  one of the set's wire codes (`"0"`); a member of another set, an unknown
  code or None raises (TypeError, ValueError) naming the codes it takes;
- a text takes a `str` (None and `bytes` raise); one longer than its member
  raises ValueError with the limit in bytes (a text is never cut, and never
  holds a NUL, where the API would cut it); a code that names something (a
  member whose name ends in `ID`: SecurityID, ExchangeID, OrderSysID, ...)
  takes ASCII only, a security's code no spaces, an investor's code
  (InvestorID) is never empty nor only blanks where it is given (left
  out, or empty in a structure the program built, the session's own fills
  it), nor has a blank at either end or a control character (named in the
  message: `stray_character`); a text the wire's character set (GB2312)
  cannot carry raises instead of losing characters;
- an integer member takes an `int` or an integer of another kind (numpy's)
  (a bool, Python's or numpy's, only where the member is a flag; a float
  never) within the member's size; a floating-point member any number (an
  int, a float, a Decimal, a Fraction, numpy's), finite (not NaN, not an
  infinity), never a bool (numpy's neither), a complex number (numpy's
  neither: its `__float__` gives its real part alone), a text or bytes (str,
  bytes, bytearray, memoryview, which `float()` would read as a text). A number is
  read as the value it is, by its base type's own conversion (`float_of`,
  `int_of`): the `__float__` or `__index__` of a subclass is never asked,
  so the value checked is the value the structure gets; a price is at or
  above 0, an order's volume and a transferred amount above 0;
- the members a request cannot go without (an order's code, exchange,
  direction, price type and volume; a transfer's amount) hold a value, and
  a good-till-date order its date;
- a keyword that is no member raises TypeError naming the request and the
  nearest member names.

A structure the program built and passes is held to the same rules, with
the same messages: the binding converts a value when it is set (True to
1.0, a code-set member to its code, a text cut at a NUL), so the
structure's proxy keeps each value whose bytes would not tell it
(`_classes["given_values"]`) and the checks read those as given, the other
members from the structure. What is checked is what is sent: the request
takes a copy of the program's structure first (`taken`: its bytes and the
values it keeps, in one step), checks the copy and sends it, so that a
member another thread sets meanwhile on the program's own never goes out
unchecked.

The messages name the request, the parameter and what it accepts, never the
binding's own type names.

    check = checks_of(session.kinds).structure("CVeloZephInputOrderField")
    structure = check.make({"SecurityID": "600000", ...}, "order_insert")
    copy = check.given(check.taken(programs, "order_insert"), "order_insert")

`subscription_codes(session, codes, exchange, kind)` checks the codes and
the exchange of a level-1 or level-2 (un)subscription the same way.
"""
from __future__ import annotations

import enum
import math
import numbers
import operator
from typing import Any, Callable, Mapping, Protocol, Union

from .records import RecordKinds, record_name

__all__ = ["Checks", "StructureChecks", "checks_of", "subscription_codes", "ASCII_SUFFIX", "float_of", "int_of",
           "is_bool", "stray_character"]

# A text member whose name ends so is a code that names something (a
# security, an investor, an order): ASCII only.
ASCII_SUFFIX = "ID"
# Codes that take no spaces (a security's code).
NO_SPACES = frozenset({"SecurityID"})
# Codes that are never empty nor blank where a value is given, and what they
# name (an investor: left out, the session's own fills it).
NOT_BLANK = {"InvestorID": "an investor"}
# The characters told by name when a code holds one where it cannot (a
# control character, a blank at either end: as a line read from a file
# keeps its line feed).
CHARACTER_NAMES = {" ": "a blank", "\t": "a tab", "\n": "a line feed", "\r": "a carriage return",
                   "\x0b": "a vertical tab", "\x0c": "a form feed"}
# A text member whose name holds this is a secret: its value is never shown.
SECRET = "Password"
# Integer members that are flags: True and False are their 1 and 0.
FLAG_TYPES = frozenset({"TVeloZephBoolType"})
# Declared types whose values have a lower bound: prices are at or above 0
# (0 is a market order's price); the volume of an order or a transfer
# (VolumeTotalOriginal, Volume) and a transferred amount are above 0.
AT_LEAST_ZERO = frozenset({"TVeloZephPriceType"})
ABOVE_ZERO = {"TVeloZephVolumeType": frozenset({"VolumeTotalOriginal", "Volume"}),
              "TVeloZephMoneyType": frozenset({"Amount"})}
INT_RANGES = {"short": (-2 ** 15, 2 ** 15 - 1), "int": (-2 ** 31, 2 ** 31 - 1),
              "int64": (-2 ** 63, 2 ** 63 - 1)}
# The members each request structure cannot go without (a value that is not
# empty, not zero).
NEEDED = {
    "CVeloZephInputOrderField": ("ExchangeID", "SecurityID", "Direction", "OrderPriceType", "VolumeTotalOriginal"),
    "CVeloZephInputTransferFundField": ("Amount",),
    "CVeloZephInputTransferPositionField": ("SecurityID", "Volume"),
}
# A member whose value makes another needed: (member, its value, the member it needs).
NEEDS = (("TimeCondition", "4", "GTDate"),)   # good till a date: the date
# The longest text a member declared without its size (a typedef) is
# probed for.
LONGEST_PROBED = 4096
CODES_SHOWN = 12
# What a member never set holds, as read.
UNSET = ("", "\0", 0, 0.0)

# Where a value goes, for a message: a text, or (request, parameter, member)
# made into one only when a value is refused.
Where = Union[str, "tuple[str, str, str]"]
Checker = Callable[[Any, Where], Any]


def place(where: Where) -> str:
    """A check's `where` as the message shows it."""
    if isinstance(where, str):
        return where
    request, parameter, member = where
    return "%s: %s" % (request, parameter) if parameter == member else \
        "%s: %s (%s)" % (request, parameter, member)


def _code_list(codes: type[enum.Enum]) -> str:
    members = list(codes)
    shown = ", ".join("%s %r" % (member.name, member.value) for member in members[:CODES_SHOWN])
    return shown + (", ..." if len(members) > CODES_SHOWN else "")


def _shown(value: Any) -> str:
    if isinstance(value, enum.Enum):
        return "%s.%s" % (type(value).__name__, value.name)
    return "%s %r" % (type(value).__name__, value)


def stray_character(text: str) -> str:
    """What keeps a code of an account or an investor from naming it, but
    its being empty or blank: a blank at its start or its end, or a control
    character (one Python does not print) anywhere, told by name and place
    ("a line feed at its end"); "" for a code without one. A code is never
    trimmed: the front would be sent another account than the one meant."""
    if text.isprintable() and text.strip() == text:
        return ""
    last = len(text) - 1
    for index, character in enumerate(text):
        if not character.isprintable() or character == " " and index in (0, last):
            name = CHARACTER_NAMES.get(character) or "the character %r" % character
            return "%s %s" % (name, "at its start" if index == 0 else "at its end" if index == last else "inside")
    return ""


def coded_checker(name: str, codes: type[enum.Enum]) -> Checker:
    """A coded member's check: its set's member or wire code -> the code."""
    known = frozenset(member.value for member in codes)
    accepted = "a member of %s or one of its codes (%s)" % (name, _code_list(codes))

    def check_code(value: Any, where: Where) -> Any:
        kind = value.__class__
        if kind is codes:
            return value._value_
        if kind is str:
            if value in known:
                return value
            raise ValueError("%s takes %s, not %r" % (place(where), accepted, value))
        # A member of a set of the same name of another module (quotes.ExchangeID
        # for trader's ExchangeID) is the same code.
        if isinstance(value, enum.Enum) and kind.__name__ == name and value.value in known:
            return value.value
        raise TypeError("%s takes %s, not %s" % (place(where), accepted, _shown(value)))
    return check_code


def char_checker() -> Checker:
    """A one-byte member without a code set: one ASCII character ('' for none)."""
    def check(value: Any, where: Where) -> Any:
        if value.__class__ is not str:
            raise TypeError("%s takes one character, not %s" % (place(where), _shown(value)))
        if len(value) > 1 or not value.isascii() or value == "\0":
            raise ValueError("%s takes one ASCII character, not %r" % (place(where), value))
        return value
    return check


def text_checker(limit: int, ascii_only: bool, secret: bool = False, spaces: bool = True,
                 names: str = "") -> Checker:
    """A text member's check: a str of at most `limit` bytes (UTF-8, as the
    binding counts them), ASCII only for a code, without spaces where
    `spaces` is false, neither empty nor only blanks where it `names`
    something (an investor). A secret's value (a password) is never shown
    in a message."""
    what = "an ASCII text" if ascii_only else "a text"

    def shown(value: Any) -> str:
        return "a value of type %s" % type(value).__name__ if secret else _shown(value)

    def refuse(value: Any, where: Where) -> Any:
        if value.__class__ is not str:
            raise TypeError("%s takes %s of at most %d bytes, not %s" % (place(where), what, limit, shown(value)))
        text = "the text given" if secret else repr(value)
        if "\0" in value:
            raise ValueError("%s takes %s without NUL characters, not %s" % (place(where), what, text))
        if not spaces and any(c.isspace() for c in value):
            raise ValueError("%s takes a code without spaces, not %s" % (place(where), text))
        if names and not value.strip():
            raise ValueError("%s takes %s, not %s (never empty nor blank: left out, or empty in a structure the "
                             "program built, it is the session's own)" % (place(where), names, text))
        stray = stray_character(value) if names else ""
        if stray:
            raise ValueError("%s takes %s, not %s: %s (a code is never trimmed)" % (place(where), names, text, stray))
        if value.isascii():
            size = len(value)
        elif ascii_only:
            raise ValueError("%s takes ASCII characters only, not %s" % (place(where), text))
        else:
            try:
                value.encode("gb2312")
            except UnicodeEncodeError:
                raise ValueError("%s: %s has characters the wire's character set (GB2312) cannot carry"
                                 % (place(where), text)) from None
            size = len(value.encode("utf-8"))
        if size > limit:
            raise ValueError("%s takes at most %d bytes, not %d (%s): a text is never cut"
                             % (place(where), limit, size, text))
        return value

    def check(value: Any, where: Where) -> Any:
        # The common case first: an ASCII str that fits.
        if value.__class__ is str and len(value) <= limit and value.isascii() and "\0" not in value \
                and (spaces or " " not in value and value.isprintable()) \
                and (not names or value and value.isprintable() and value.strip() == value):
            return value
        return refuse(value, where)
    return check


# ------------------------------------------------------------ numbers, read as what they are

# The number types whose own conversions read a value (by module and name,
# so that none of them is imported here): a value of a subclass of one of
# them is read by that type's conversion, never by a method the subclass
# overrides; numpy's types (module "numpy") are read by their own.
_NUMBER_BASES = frozenset({("builtins", "int"), ("builtins", "float"), ("decimal", "Decimal"),
                           ("fractions", "Fraction")})
_NUMPY = "numpy"
_NUMPY_BOOLS = frozenset({"bool", "bool_"})   # numpy's bool (named bool_ before numpy 2)


def is_bool(value: Any) -> bool:
    """Whether a value is a bool, Python's or numpy's (recognised without
    importing numpy; neither can be subclassed)."""
    kind = value.__class__
    return kind is bool or (kind.__name__ in _NUMPY_BOOLS and kind.__module__ == _NUMPY)


def _number_base(kind: type) -> type | None:
    # The nearest class of a value's kind whose conversions read it: a number
    # type of Python's or numpy's; None for a kind of another library's.
    for base in kind.__mro__:
        module = base.__module__
        if module == _NUMPY or (module, base.__name__) in _NUMBER_BASES:
            return base
    return None


def _is_buffer(value: Any) -> bool:
    # An object of bytes (a bytearray, a memoryview, an array): float() would
    # read its bytes as a text, and a text is no number.
    try:
        memoryview(value).release()
    except TypeError:
        return False
    return True


def _not_a_number(value: Any) -> TypeError:
    return TypeError("%s is no number" % _shown(value))


def _complex_kind(kind: type) -> bool:
    # A complex number's type (Python's complex and its subclasses, numpy's
    # complex types, another library's that says it is complex and not
    # real): no number here, as float() already refuses Python's.
    return issubclass(kind, complex) or not issubclass(kind, numbers.Real) and (
        issubclass(kind, numbers.Complex) or hasattr(kind, "__complex__"))


def float_of(value: Any) -> float:
    """The number a value is, as a float: read by its base type's own
    conversion (int, float, Decimal, Fraction, numpy's; never a method of a
    subclass), or, for a number type of another library, by its
    `__float__`. A number beyond a float's range is an infinity of its sign.
    TypeError for what is no number (a bool, numpy's too, a complex number,
    numpy's too, a text, bytes, a member of a code set), ValueError for a
    signalling NaN."""
    if value.__class__ is float:
        return value
    kind = value.__class__
    if kind is not int:   # a plain float or int (the common cases) needs no look at its type's bases
        if is_bool(value) or isinstance(value, (str, bytes, enum.Enum)):
            raise _not_a_number(value)
        base = _number_base(kind)
        if base is not int:
            return _float_of_kind(value, kind, base)
        value = int.__index__(value)
    try:
        return float(value)
    except OverflowError:   # beyond a float's range: an infinity of its sign
        return math.inf if value > 0 else -math.inf


def _float_of_kind(value: Any, kind: type, base: type | None) -> float:
    # float_of of a value whose number base (_number_base) is not int.
    if base is float:
        return float.__float__(value)
    if (base is None or base.__module__ == _NUMPY) and _complex_kind(kind):
        raise _not_a_number(value)   # its __float__ would give its real part alone (numpy's with a warning)
    if base is None:
        if _is_buffer(value):
            raise _not_a_number(value)
        return float(value)   # its own kind's conversion
    if base.__name__ == "Fraction":   # the ratio of its own terms (its __float__ asks the subclass for them)
        numerator = getattr(base, "numerator").__get__(value, base)
        denominator = getattr(base, "denominator").__get__(value, base)
        try:
            return int.__index__(numerator) / int.__index__(denominator)
        except OverflowError:
            return math.inf if numerator > 0 else -math.inf
    reader = getattr(base, "__float__", None)
    if reader is None:
        raise _not_a_number(value)
    return float.__float__(reader(value))


def int_of(value: Any) -> int:
    """The integer a value is: read by its base type's own conversion (an
    int of a subclass by int's, numpy's integers by theirs), or by
    `operator.index` for an integer type of another library. TypeError for a
    bool (numpy's too), a member of a code set, and what is no integer (a
    float, a Decimal, a Fraction, a text)."""
    if value.__class__ is int:
        return value
    if is_bool(value) or isinstance(value, enum.Enum):
        raise TypeError("%s is no integer" % _shown(value))
    base = _number_base(value.__class__)
    if base is int:
        return int.__index__(value)
    if base is None:
        return operator.index(value)
    reader = getattr(base, "__index__", None)
    if reader is None:
        raise TypeError("%s is no integer" % _shown(value))
    return int.__index__(reader(value))


def int_checker(kind: str, flag: bool, minimum: int | None) -> Checker:
    low, high = INT_RANGES[kind]
    if minimum is not None:
        low = max(low, minimum)
    what = "an int or a bool" if flag else "an int"

    def check(value: Any, where: Where) -> Any:
        if value.__class__ is int:
            number = value
        elif flag and is_bool(value):
            return 1 if value else 0
        else:
            try:
                number = int_of(value)
            except TypeError:
                raise TypeError("%s takes %s, not %s" % (place(where), what, _shown(value))) from None
        if not low <= number <= high:
            raise ValueError("%s takes %s from %d to %d, not %d" % (place(where), what, low, high, number))
        return number
    return check


def float_checker(minimum: float | None, above: bool = False) -> Checker:
    bound = "" if minimum is None else " %s %g" % ("above" if above else "at or above", minimum)
    what = "a finite number%s" % bound

    def check(value: Any, where: Where) -> Any:
        # The number checked is the number the structure will hold: a value
        # of a subclass read by its base type (never its __float__); a text
        # or bytes are no number.
        if value.__class__ is float:
            number = value
        else:
            try:
                number = float_of(value)
            except TypeError:
                raise TypeError("%s takes %s, not %s" % (place(where), what, _shown(value))) from None
            except ValueError:
                raise ValueError("%s takes %s, not %s" % (place(where), what, _shown(value))) from None
        if not math.isfinite(number):
            raise ValueError("%s takes %s, not %r" % (place(where), what, number))
        if minimum is not None and (number <= minimum if above else number < minimum):
            raise ValueError("%s takes a number%s, not %r" % (place(where), bound, number))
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


class _NativeChecker(Protocol):
    """The module's checker of one structure's rules (_classes["structure_checker"])."""

    def __call__(self, fields: dict[str, Any]) -> Any: ...

    def given(self, structure: Any) -> bool | None: ...

    def taken(self, structure: Any) -> Any: ...


class StructureChecks:
    """The checks of one structure's members (made once, by Checks)."""

    def __init__(self, kinds: RecordKinds, structure: str) -> None:
        self.structure = structure
        self.record = record_name(structure)
        self.members = kinds.members[structure]
        self.cls: type = getattr(kinds.module, structure)
        self._given_values: Callable[[Any], Any] | None = kinds.table.get("given_values")
        kinds_of = kinds.kinds[structure]
        declared = kinds.types.get(structure, ())
        self.checkers: dict[str, Checker] = {}
        self.coded: set[str] = set()   # the members of a code set
        self._rules: list[tuple[Any, ...]] = []   # the same checks, for the module's native checker
        for index, member in enumerate(self.members):
            typedef = declared[index] if index < len(declared) else ""
            self.checkers[member] = self._checker(kinds, member, kinds_of[index], typedef)
        self.needed = tuple(member for member in NEEDED.get(structure, ()) if member in self.checkers)
        self.not_blank = tuple(member for member in NOT_BLANK if member in self.checkers)
        self.needs = tuple(rule for rule in NEEDS if rule[0] in self.checkers and rule[2] in self.checkers)
        # The module's checker of these rules (binding/common/structurechecker.h): it
        # fills a new structure from values it plainly takes and leaves every
        # other case (None) to the checks here, which refuse or take it; it
        # takes a request's copy of a structure the program built (taken).
        at = {member: index for index, member in enumerate(self.members)}
        self._native: _NativeChecker = kinds.table["structure_checker"](
            structure, tuple(self._rules), tuple(at[member] for member in self.needed),
            tuple((at[member], code, at[other]) for member, code, other in self.needs))

    def _checker(self, kinds: RecordKinds, member: str, kind: str, typedef: str) -> Checker:
        """A member's check; its rule for the native checker appended to _rules."""
        rule: tuple[Any, ...]
        if kind == "char":
            name = kinds.code_set_of(typedef)
            if not name:
                self._rules.append(("char",))
                return char_checker()
            self.coded.add(member)
            codes = kinds.codes[name]
            self._rules.append(("code", codes, "".join(code.value for code in codes)))
            return coded_checker(name, codes)
        if kind == "text":
            if typedef.startswith("char [") and typedef.endswith("]"):
                limit = int(typedef[len("char ["):-1]) - 1
            else:
                limit = probed_limit(self.cls, member)
            spaces = member not in NO_SPACES
            self._rules.append(("text", limit, spaces, member in NOT_BLANK))
            return text_checker(limit, member.endswith(ASCII_SUFFIX), SECRET in member, spaces,
                                NOT_BLANK.get(member, ""))
        above = member in ABOVE_ZERO.get(typedef, ())
        if kind == "double":
            minimum = 0.0 if typedef in AT_LEAST_ZERO or above else None
            self._rules.append(("double", minimum, above))
            return float_checker(minimum, above)
        flag, low = typedef in FLAG_TYPES, 1 if above else None
        checker = int_checker(kind, flag, low)
        bounds = INT_RANGES[kind]
        rule = ("int", bounds[0] if low is None else max(bounds[0], low), bounds[1], flag)
        self._rules.append(rule)
        return checker

    def unknown(self, name: str, request: str) -> TypeError:
        import difflib   # only for this message: not loaded by a program that makes none
        near = difflib.get_close_matches(name, self.members, n=3, cutoff=0.6)
        if not near:
            near = [member for member in self.members if member.lower() == name.lower()]
        hint = "; did you mean %s?" % " or ".join(near) if near else \
            "; its members: %s" % ", ".join(self.members)
        return TypeError("%s: %r is no member of %s%s" % (request, name, self.record, hint))

    def whole(self, values: Mapping[str, Any], request: str, names: Mapping[str, str] | None = None) -> None:
        """The rules of the request as a whole, over its values (a member
        missing from them is one not set): the members it cannot go without
        hold a value, and a member's value that needs another has it."""
        for member in self.needed:
            if values.get(member, "") in UNSET:
                raise ValueError("%s needs a value, not %r" % (
                    place((request, (names or {}).get(member, member), member)), values.get(member)))
        for member, code, other in self.needs:
            if values.get(member) == code and values.get(other, "") in UNSET:
                raise ValueError("%s: %s %r needs its %s" % (request, member, code, other))

    def values(self, fields: Mapping[str, Any], request: str,
               names: Mapping[str, str] | None = None) -> dict[str, Any]:
        """The values to set, each checked (a code-set member as its code);
        TypeError or ValueError at the first one refused. (The request's
        rules as a whole are whole()'s.)"""
        checked = {}
        checkers = self.checkers
        for member, value in fields.items():
            check = checkers.get(member)
            if check is None:
                raise self.unknown(member, request)
            checked[member] = check(value, (request, names.get(member, member) if names else member, member))
        return checked

    def taken(self, target: Any, request: str) -> Any:
        """The request's own copy of a structure the program made itself: a
        new structure of the class holding its bytes and the values it keeps
        as given, taken in one step (the module's checker), which the request
        checks (given) and sends in its place; what another thread sets on
        the program's own meanwhile reaches neither. The program's own is
        left as it is. TypeError for anything but a structure of the class,
        ReferenceError for one freed (or lent to a callback that has
        returned)."""
        if not isinstance(target, self.cls):
            raise TypeError("%s takes a structure %s.%s or its members as keywords, not %s"
                            % (request, self.cls.__module__, self.cls.__name__, _shown(target)))
        copy = self._native.taken(target)
        if copy is None:
            raise ReferenceError("%s: the structure given was freed, or lent to a callback that has returned"
                                 % request)
        return copy

    def given(self, target: Any, request: str) -> Any:
        """Checks a structure the program made itself as its values would be
        checked as keywords: each value the binding changed when it was set
        (the proxy kept it: given_values) as it was given, every other member
        that was set as the structure holds it, then the request's rules as a
        whole. A request checks its own copy (taken), never the program's
        structure, which another thread may change between the check and the
        send."""
        if not isinstance(target, self.cls):
            raise TypeError("%s takes a structure %s.%s or its members as keywords, not %s"
                            % (request, self.cls.__module__, self.cls.__name__, _shown(target)))
        if self._native.given(target) is True:
            return target
        kept = self._given_values(target) if self._given_values is not None else None
        values = {}
        for member, check in self.checkers.items():
            if kept is not None and member in kept:
                value = kept[member]
                if member in self.not_blank and value == "":   # empty: the session's own fills it
                    continue
            else:
                value = getattr(target, member)
                if value in UNSET:
                    continue
            values[member] = check(value, (request, member, member))
        self.whole(values, request)
        return target

    def make(self, fields: Mapping[str, Any], request: str, names: Mapping[str, str] | None = None) -> Any:
        """A new structure with the values given, every one checked first,
        and the request's rules as a whole."""
        if fields.__class__ is dict:
            made = self._native(fields)
            if made is not None:
                return made
        checked = self.values(fields, request, names)
        self.whole(checked, request, names)
        target = self.cls()
        for member, value in checked.items():
            setattr(target, member, value)
        return target


class Checks:
    """The checks of a module's structures (its RecordKinds), each made on
    first use and kept. No lock is held while they are made (it takes the
    binding's probes of the members, where a collection may run finalizers
    that call the client): two threads may make a structure's checks at
    once, and the first kept serves both."""

    def __init__(self, kinds: RecordKinds) -> None:
        self.kinds = kinds
        self._made: dict[str, StructureChecks] = {}

    def structure(self, structure: str) -> StructureChecks:
        found = self._made.get(structure)
        if found is None:
            found = self._made.setdefault(structure, StructureChecks(self.kinds, structure))
        return found

# The attribute of a RecordKinds that holds its checks (looked up per request:
# an attribute is found faster than a weak key).
_KEPT_AS = "_client_checks"


def checks_of(kinds: RecordKinds) -> Checks:
    """The checks of a module's structures (one object per RecordKinds)."""
    found: Checks | None = getattr(kinds, _KEPT_AS, None)
    if found is None:
        found = kinds.__dict__.setdefault(_KEPT_AS, Checks(kinds))   # the first kept serves every thread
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
    if not found.by_market and "ExchangeID" in check.checkers:
        if exchange is None:
            raise TypeError("%s: exchange is required (a member of ExchangeID or one of its codes)" % request)
        check.checkers["ExchangeID"](exchange, "%s: exchange" % request)
    return listed
