"""Records and code sets of the client, made at run time from a module's class
table (`_classes`), so that a new member or constant reaches them with nothing
to write.

Names (one convention for the three modules):

- A code set is an enumeration per typedef of the table's "code_types"
  (`TVeloZephOrderStatusType` -> `OrderStatus`): a `str` enumeration whose
  values are the one-character wire codes, one member per constant with the
  constant's own name after its prefix (`VELO_ZEPH_OST_AllTraded` ->
  `OrderStatus.AllTraded == "4"`; `str()` of it is "4" too, its `.name`
  "AllTraded"). Where a record has the same name, the enumeration's takes
  the suffix `Code` (`MarketStatusCode`). A set of the same name and the
  same codes in several modules is one class (`AuthMode`); one of the same
  name with other codes (level 1's ExchangeID has Beijing, level 2's has
  not) is each module's own, and the checks of each take the other's
  members whose codes it has.
- A record is an immutable named tuple per structure, named after it without
  its `CVeloZeph` prefix and `Field` suffix (`CVeloZephOrderField` -> `Order`,
  `CVeloZephLev2MarketDataField` -> `Lev2MarketData`), its fields the
  structure's members under their own names (`order.OrderSysID`). A coded
  member reads as its enumeration where the code is known, as the raw code
  (a one-character `str`) where it is not.

Use (what a session module does once, at import):

    import ordergate
    from zephgate import records

    kinds = records.RecordKinds(ordergate)          # any companion module
    Order = kinds.record("CVeloZephOrderField")    # the record class
    copy = kinds.copier("CVeloZephOrderField")     # lent structure -> Order
    kinds.codes["OrderStatus"]                     # the enumeration
    read = kinds.dict_reader("CVeloZephLev2...")   # dict with bytes codes -> record
    make = kinds.native("CVeloZephLev2...")        # the module's own maker (or None)

Records are made natively, in one call each: the module's record maker
(`_classes["record_maker"]`, binding/common/recordmaker.h) fills the record
from the structure itself, from the same member lists, with its coded
members already their enumerations (or raw codes), and texts decoded as the
module decodes them. `copy(lent)` is that maker where the module lends
structures to its callbacks, so a callback can copy a lent structure and
return at once; the session's callback classes go further and have the
module's director hand them the records made so in place of lent structures
or dictionaries (zephgate.callbacks). The makers of Python below stand for
them where a module has none, and read objects that are no structures:
`attribute_reader` reads every member once (one pass, `operator.attrgetter`),
`dict_reader(d)` does the same for a callback's dictionary, decoding its
one-byte codes (bytes) to the same enumerations. `publish(kinds, namespace)`
puts every record class and enumeration of a module into a namespace (a
module's globals) under these names.

The type information of the records and enumerations is written by the build
from the same table (clientstubs.py), since a checker cannot see classes made
at run time.
"""
from __future__ import annotations

import collections
import enum
import importlib
import keyword
import operator
import sys
from types import ModuleType
from typing import Any, Callable, Iterable, Mapping

STRUCTURE_PREFIX, STRUCTURE_SUFFIX = "CVeloZeph", "Field"
TYPEDEF_PREFIX, TYPEDEF_SUFFIX = "TVeloZeph", "Type"
CODE_SET_CLASH_SUFFIX = "Code"


def _strip(name: str, prefix: str, suffix: str) -> str:
    if name.startswith(prefix):
        name = name[len(prefix):]
    if name.endswith(suffix) and len(name) > len(suffix):
        name = name[:-len(suffix)]
    return name


def record_name(structure: str) -> str:
    """The record class's name for a structure: `CVeloZephOrderField` -> `Order`."""
    return _strip(structure, STRUCTURE_PREFIX, STRUCTURE_SUFFIX)


def code_set_name(typedef: str) -> str:
    """The enumeration's name for a typedef: `TVeloZephOrderStatusType` -> `OrderStatus`."""
    return _strip(typedef, TYPEDEF_PREFIX, TYPEDEF_SUFFIX)


def code_member_name(constant: str) -> str:
    """An enumeration member's name: the constant after its prefix
    (`VELO_ZEPH_OST_AllTraded` -> `AllTraded`); a keyword gets a trailing
    underscore (`CondCheck.None_`), a name that starts with a digit a leading
    one."""
    parts = constant.split("_", 3)
    name = parts[3] if len(parts) == 4 and parts[0] == "VELO" and parts[1] == "ZEPH" else constant
    if keyword.iskeyword(name):
        return name + "_"
    return name if name.isidentifier() else "_" + name


class CodeSet(enum.StrEnum):
    """Base of the code sets: a member is its wire code, as a `StrEnum`'s is
    its value: equal to it, sent as it, and `str()` and `format()` of it are
    the code (so a library that converts with `str()`, a pandas column or a
    csv writer, holds the code). Its name is for a person: `.name`
    (`AllTraded`) and its repr (`<OrderStatus.AllTraded: '4'>`)."""


def code_members(constants: Iterable[tuple[str, str]]) -> list[tuple[str, str]]:
    """(member name, code) pairs of a typedef's constants; a second name for a
    code already named is left out (the enumeration would make it an alias
    anyway), as is a second use of a name."""
    seen_names, seen_codes, members = set(), set(), []
    for constant, code in constants:
        name = code_member_name(constant)
        if name in seen_names or code in seen_codes or name.startswith("__"):
            continue
        seen_names.add(name)
        seen_codes.add(code)
        members.append((name, code))
    return members


_CODE_SETS: dict[tuple[str, tuple[tuple[str, str], ...]], type[CodeSet]] = {}


def code_set(name: str, members: list[tuple[str, str]], doc: str, namespace: str) -> type[CodeSet]:
    """The code set of this name and these (member name, code) pairs: one
    class for every module whose table has it (`trader.AuthMode is
    quotes.AuthMode`), made by the first module that asks for it."""
    key = (name, tuple(members))
    made = _CODE_SETS.get(key)
    if made is None:
        functional: Any = CodeSet   # the enumeration's functional form
        made = _CODE_SETS[key] = functional(name, members, module=namespace, qualname=name)
        made.__doc__ = doc
    return made


class RecordKinds:
    """The records and code sets of one companion module, made once from its
    class table; records and copiers are made on first use and kept."""

    def __init__(self, module: ModuleType, namespace: str | None = None) -> None:
        self.module = module
        table = getattr(module, "_classes", None)
        if table is None:  # a companion module: the table is its extension module's
            table = importlib.import_module("_" + module.__name__.rpartition(".")[2])._classes
        self.table: Mapping[str, Any] = table
        self.namespace = namespace or "zephgate"
        self.members: dict[str, tuple[str, ...]] = dict(self.table["structures"])
        self.kinds: Mapping[str, tuple[str, ...]] = self.table["member_kinds"]
        self.types: Mapping[str, tuple[str, ...]] = self.table.get("member_types", {})
        self.codes: dict[str, Any] = {}
        self._by_typedef: dict[str, dict[Any, Any]] = {}
        self._code_set_names: dict[str, str] = {}
        records = {record_name(structure) for structure in self.members}
        for typedef, (description, constants) in self.table.get("code_types", {}).items():
            name = code_set_name(typedef)
            if name in records:  # a structure of the same name keeps it
                name += CODE_SET_CLASH_SUFFIX
            codes = code_set(name, code_members(constants), "Codes: %s (%s)." % (description, typedef),
                             self.namespace)
            self.codes[name] = codes
            self._code_set_names[typedef] = name
            lookup: dict[Any, Any] = {}
            for member in codes:
                lookup[member.value] = member
                lookup[member.value.encode("latin-1")] = member
            self._by_typedef[typedef] = lookup
        self._records: dict[str, type] = {}
        self._copiers: dict[str, Callable[[Any], Any]] = {}
        self._readers: dict[str, Callable[[Any], Any]] = {}
        self._natives: dict[str, Callable[[Any], Any]] = {}
        self._record_maker: Callable[..., Callable[[Any], Any]] | None = self.table.get("record_maker")
        self.as_dict = self.table.get("records") == "dict"

    def code_set_of(self, typedef: str) -> str | None:
        """The name of a typedef's enumeration (None for a typedef without codes)."""
        return self._code_set_names.get(typedef)

    def structures(self) -> list[str]:
        return list(self.members)

    def record(self, structure: str) -> type:
        """The record class (a named tuple) of a structure."""
        found = self._records.get(structure)
        if found is not None:
            return found
        cls: Any = collections.namedtuple(record_name(structure), self.members[structure],  # type: ignore[misc]
                                          module=self.namespace)
        cls.__doc__ = "Record of %s (an immutable copy)." % structure
        self._records[structure] = cls
        return cls

    def coded(self, structure: str) -> list[tuple[int, dict[Any, Any]]]:
        """(index, code -> enumeration member) of each coded member of a structure."""
        return [(index, self._by_typedef[declared])
                for index, declared in enumerate(self.types.get(structure, ()))
                if declared in self._by_typedef]

    def native(self, structure: str) -> Callable[[Any], Any] | None:
        """The module's own maker of a structure's records (None when the
        module has none): it takes a structure of the module (lent or made),
        and reads texts and one-byte members as the module's callbacks
        receive them (from dictionaries, where they take dictionaries)."""
        made = self._natives.get(structure)
        if made is None and self._record_maker is not None:
            made = self._natives[structure] = self._record_maker(
                structure, self.record(structure), dict(self.coded(structure)))
        return made

    def copier(self, structure: str) -> Callable[[Any], Any]:
        """A function that copies a lent structure into its record: the
        module's maker where its callbacks are lent structures, else
        `attribute_reader`."""
        made = None if self.as_dict else self.native(structure)
        return made if made is not None else self.attribute_reader(structure)

    def attribute_reader(self, structure: str) -> Callable[[Any], Any]:
        """A function that copies any object with the structure's members as
        attributes into its record, in Python."""
        return self._reader(self._copiers, structure, operator.attrgetter)

    def dict_reader(self, structure: str) -> Callable[[Mapping[str, Any]], Any]:
        """A function that turns a callback's dictionary of a structure (one-byte
        codes as bytes) into its record."""
        return self._reader(self._readers, structure, operator.itemgetter)

    def _reader(self, made: dict[str, Callable[[Any], Any]], structure: str,
                getter_of: Callable[..., Callable[[Any], Any]]) -> Callable[[Any], Any]:
        read = made.get(structure)
        if read is None:
            read = made[structure] = self._make_reader(structure, getter_of)
        return read

    def _make_reader(self, structure: str, getter_of: Callable[..., Callable[[Any], Any]]) -> Callable[[Any], Any]:
        cls = self.record(structure)
        make = cls._make  # type: ignore[attr-defined]
        members = self.members[structure]
        get: Callable[[Any], Any]
        if len(members) == 1:
            one = getter_of(members[0])

            def get_one(source: Any) -> tuple[Any, ...]:
                return (one(source),)
            get = get_one
        else:
            get = getter_of(*members)
        coded = self.coded(structure)
        # A one-byte member that is no code of its typedef keeps its raw code,
        # as text (a dictionary's bytes decoded).
        raw = [index for index, kind in enumerate(self.kinds[structure]) if kind == "char"]
        raw_only = [index for index in raw if index not in {i for i, _ in coded}]
        if not coded and not raw_only:
            def copy(source: Any) -> Any:
                return make(get(source))
            return copy
        decode_bytes = getter_of is operator.itemgetter

        def copy_coded(source: Any) -> Any:
            values = list(get(source))
            for index, lookup in coded:
                value = values[index]
                member = lookup.get(value)
                if member is not None:
                    values[index] = member
                elif value.__class__ is bytes:
                    values[index] = value.decode("latin-1")
            if decode_bytes:
                for index in raw_only:
                    value = values[index]
                    if value.__class__ is bytes:
                        values[index] = value.decode("latin-1")
            return make(values)
        return copy_coded


def publish(kinds: RecordKinds, namespace: dict[str, Any]) -> list[str]:
    """Puts every enumeration and record class of a module into a namespace
    under its name; returns the names (for `__all__`)."""
    names = []
    home = namespace.get("__name__")
    for name, codes in kinds.codes.items():
        # A code set that several modules share belongs to the first that
        # publishes it (where pickle looks for it).
        if home and getattr(sys.modules.get(codes.__module__), name, None) is not codes:
            codes.__module__ = home
        namespace[name] = codes
        names.append(name)
    for structure in kinds.structures():
        cls = kinds.record(structure)
        cls.__module__ = namespace.get("__name__", cls.__module__)
        namespace[cls.__name__] = cls
        names.append(cls.__name__)
    return names
