"""Writes the type information of the client's generated modules, which make
their records, code sets and request methods at run time from a module's
class table (zephgate/ordergate_types.py, ...), so that a type checker and an
editor see every name:

    python3 clientstubs.py FOLDER zephgate.ordergate_types [zephgate.OTHER_types ...]

imports each named module from FOLDER (where the build has put the extension
modules and the package zephgate) and writes beside it MODULE.pyi: one
`str` enumeration per code set with its members (a set that several of the
modules share, one class at run time, is written in the first that has it
and imported by the others; a request of one module takes the members of a
set of the same name of another where the codes are its own), one NamedTuple per record
with its members' types (a coded member: its enumeration or the raw code),
and the request class (the module's `*Requests`, a Session subclass with an
`__operations__` tuple) with the blocking and the asyncio form of every
request: the request's structure or its members as typed keywords (a coded
member as its code set or a `Literal` of the set's wire codes, `_<Set>In`),
and the answer's record, or the list of records of a query; and a TypedDict
`_<Record>Fields` of each request structure's members, for a hand-written
method's keywords (`**fields: Unpack[_InputOrderFields]`); and each request
structure the module publishes (the companion's class) with its coded
members typed with their code sets. It also marks the package
as typed (zephgate/py.typed) for a checker that finds it in site-packages.

Every line comes from the same table as the run time's classes, so a member,
a constant or an operation added to the native lists reaches the stubs with
the next build.
"""
import importlib
import keyword
import os
import sys

SCALARS = {"text": "str", "short": "int", "int": "int", "int64": "int", "double": "float"}


def member_type(kinds, structure, index, given=False):
    """The Python type of a structure's member in a record (a coded member:
    its enumeration or the raw code), or, `given`, as a request's keyword (a
    coded member: its enumeration or one of its wire codes, `_<Set>In`)."""
    kind = kinds.kinds[structure][index]
    declared = kinds.types.get(structure, ())
    typedef = declared[index] if index < len(declared) else None
    if kind == "char":
        codes = kinds.code_set_of(typedef) if typedef else None
        if codes:
            return "_%sIn" % codes if given else "_%s | str" % codes
        return "str"
    return SCALARS[kind]


def given_alias(name, codes, namesakes=()):
    """What a request takes for a code set: a member, or one of its wire
    codes as a Literal (so a member of another set, or a plain str, is a
    type error); and each member of a set of the same name of another module
    (namesakes: (its name in the stub, its class)) whose code this set has,
    as the session takes it (quotes.ExchangeID.SSE at level 2)."""
    known = {member.value for member in codes}
    accepted = [repr(member.value) for member in codes]
    accepted += ["%s.%s" % (alias, member.name) for alias, other in namesakes for member in other
                 if member.value in known]
    return "_%sIn: TypeAlias = %s | Literal[%s]" % (name, name, ", ".join(accepted))


def code_set_lines(module_name, kinds, owners, generated):
    """The code sets of a module's stub: each set's class, or the import of
    it from the module that owns it (a set several modules share is one
    class: owners, {set: module}); and the aliases, among them what a request
    takes (given_alias), with the members of a set of the same name that
    another module of the build has on its own (generated: {module: kinds})."""
    lines, imports, aliases = [], [], []
    for name, codes in kinds.codes.items():
        owner = owners[codes]
        if owner != module_name:
            imports.append("from %s import %s as %s" % (owner, name, name))
            continue
        lines.append("class %s(CodeSet):" % name)
        lines.append('    """%s"""' % (codes.__doc__ or name))
        for member in codes:
            lines.append("    %s = %r" % (member.name, member.value))
        lines.append("")
    # Aliases: a record's member or a keyword of the same name as a code set
    # would hide the code set in its own annotation.
    for name, codes in kinds.codes.items():
        namesakes = {}
        for other in generated.values():
            found = other.codes.get(name)
            if found is not None and found is not codes and found not in namesakes:
                namesakes[found] = "_%s_%s" % (owners[found].rpartition(".")[2], name)
        for found, alias in namesakes.items():
            imports.append("from %s import %s as %s" % (owners[found], name, alias))
        aliases.append("_%s: TypeAlias = %s" % (name, name))
        aliases.append(given_alias(name, codes, [(alias, found) for found, alias in namesakes.items()]))
    return imports + [""] + lines + aliases + [""]


def fields_lines(kinds, structure):
    """A TypedDict of a request structure's members as keywords
    (`**fields: Unpack[_InputOrderFields]`), all optional."""
    record = kinds.record(structure).__name__
    lines = ["class _%sFields(TypedDict, total=False):" % record]
    for index, member in enumerate(kinds.members[structure]):
        lines.append("    %s: %s" % (member, member_type(kinds, structure, index, given=True)))
    return lines + [""]


def structure_lines(kinds, structure):
    """A request structure as the module publishes it (the companion's class
    itself), its coded members typed with their code sets: set to one of the
    set's members or codes (`_<Set>In`), read as the code (`str`). A narrower
    setter than the companion's `str` is, to the checkers, an override they
    would refuse in the stub itself."""
    companion = kinds.module.__name__
    lines = ["class %s(%s.%s):" % (structure, companion, structure),
             '    """%s.%s (the same class), its coded members typed with their code sets."""'
             % (companion, structure)]
    for index, member in enumerate(kinds.members[structure]):
        given = member_type(kinds, structure, index, given=True)
        if kinds.kinds[structure][index] != "char" or given == "str":
            continue
        lines += ["    @property",
                  "    def %s(self) -> str: ..." % member,
                  "    @%s.setter  # type: ignore[override]" % member,
                  "    def %s(self, value: %s) -> None: ...  # pyright: ignore[reportIncompatibleVariableOverride]"
                  % (member, given)]
    if len(lines) == 2:
        lines.append("    ...")
    return lines + [""]


def subscription_lines(kinds, classes):
    """The stub of each subscription class (zephgate.market.subscription_class):
    per kind, subscribe_<kind> giving a Subscription of the kind's records and
    unsubscribe_<kind> giving the answers, in both forms."""
    lines = []
    for cls in classes:
        if not lines:
            lines += ["from typing import Iterable", "from zephgate.market import MarketSession, Subscription"]
            lines += sorted({"from %s import %s" % (record.__module__, record.__name__)
                             for record in cls.__records__.values()}) + [""]
        lines.append("class %s(MarketSession):" % cls.__name__)
        lines.append('    """The blocking and asyncio form of each subscription of %s."""' % kinds.module.__name__)
        for kind in cls.__subscriptions__:
            given = cls.__records__.get(kind.name)   # a class of the kind's record (Book[...])
            record = kinds.record(kind.record).__name__ if kind.record else "Any"
            record = "%s[%s]" % (given.__name__, record) if given else record
            answer = kinds.record(kind.answer).__name__ if kind.answer in kinds.members else "Any"
            # A kind of codes needs their exchange; a market kind has none.
            codes = "self, codes: str | Iterable[str]%s, *" % ("" if kind.by_market else ", exchange: _ExchangeIDIn")
            for prefix in ("def", "async def"):
                suffix = "_async" if prefix != "def" else ""
                lines.append("    %s subscribe_%s%s(%s, maxsize: int | None = None, timeout: float | None = None) "
                             "-> Subscription[%s]: ..." % (prefix, kind.name, suffix, codes, record))
                lines.append("    %s unsubscribe_%s%s(%s, timeout: float | None = None) -> list[%s]: ..."
                             % (prefix, kind.name, suffix, codes, answer))
        lines.append("")
    return lines


def write(folder, module_name, owners, generated):
    module = importlib.import_module(module_name)
    kinds = module.KINDS
    companion = kinds.module.__name__
    requests = [value for name, value in vars(module).items()
                if name.endswith("Requests") and isinstance(value, type) and hasattr(value, "__operations__")]
    subscriptions = [value for value in vars(module).values()
                     if isinstance(value, type) and "__subscriptions__" in vars(value)]
    lines = ['"""Type information of %s, written by the build from the class table of %s."""'
             % (module_name, companion),
             "from typing import Any, Literal, NamedTuple, TypeAlias, TypedDict", "",
             "import %s" % companion, "",
             "from zephgate.client import Session",
             "from zephgate.records import CodeSet, RecordKinds", "",
             "KINDS: RecordKinds", ""]
    lines.append("__all__ = [%s]" % ", ".join(repr(name) for name in module.__all__))
    lines.append("")
    lines += code_set_lines(module_name, kinds, owners, generated)
    for structure in kinds.structures():
        record = kinds.record(structure)
        lines.append("class %s(NamedTuple):" % record.__name__)
        lines.append('    """%s"""' % record.__doc__)
        for index, member in enumerate(kinds.members[structure]):
            lines.append("    %s: %s" % (member, member_type(kinds, structure, index)))
        lines.append("")
    for cls in requests:
        lines.append("class %s(Session):" % cls.__name__)
        lines.append('    """The blocking and asyncio form of each request of %s."""' % companion)
        for operation in cls.__operations__:
            answer = kinds.record(operation.answer).__name__ if operation.answer else "Any"
            result = "list[%s]" % answer if operation.many else answer
            if operation.structure is None:
                arguments = "self, *, timeout: float | None = None"
            else:
                members = kinds.members[operation.structure]
                typed = ["%s: %s = ..." % (member, member_type(kinds, operation.structure, index, given=True))
                         for index, member in enumerate(members) if not keyword.iskeyword(member)]
                arguments = "self, request: %s.%s | None = None, /, *, timeout: float | None = None%s" % (
                    companion, operation.structure, "".join(", " + text for text in typed))
            lines.append("    def %s(%s) -> %s: ..." % (operation.method, arguments, result))
            lines.append("    async def %s_async(%s) -> %s: ..." % (operation.method, arguments, result))
        lines.append("")
    structures = dict.fromkeys(operation.structure for cls in requests for operation in cls.__operations__
                               if operation.structure is not None)
    for structure in structures:
        lines += fields_lines(kinds, structure)
    for structure in (name for name in module.__all__ if name in kinds.members):
        lines += structure_lines(kinds, structure)
    lines += subscription_lines(kinds, subscriptions)
    path = os.path.join(folder, *module_name.split(".")) + ".pyi"
    text = "\n".join(lines).rstrip() + "\n"
    if not os.path.exists(path) or open(path, encoding="utf-8").read() != text:
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)
    package = os.path.join(folder, module_name.split(".")[0], "py.typed")
    if not os.path.exists(package):
        open(package, "w").close()


def main(argv):
    if len(argv) < 3:
        sys.exit("usage: clientstubs.py FOLDER MODULE...")
    sys.path.insert(0, argv[1])
    generated = {name: importlib.import_module(name).KINDS for name in argv[2:]}
    owners = {}   # each code set: the first module (in the order given) that has it
    for name, kinds in generated.items():
        for codes in kinds.codes.values():
            owners.setdefault(codes, name)
    for module_name in argv[2:]:
        write(argv[1], module_name, owners, generated)


if __name__ == "__main__":
    main(sys.argv)
