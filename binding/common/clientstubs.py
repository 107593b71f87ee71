"""Writes the type information of the client's generated modules, which make
their records, code sets and request methods at run time from a module's
class table (zephgate/ordergate_types.py, ...), so that a type checker and an
editor see every name:

    python3 clientstubs.py FOLDER zephgate.ordergate_types [zephgate.OTHER_types ...]

imports each named module from FOLDER (where the build has put the extension
modules and the package zephgate) and writes beside it MODULE.pyi: one
`str` enumeration per code set with its members, one NamedTuple per record
with its members' types (a coded member: its enumeration or the raw code),
and the request class (the module's `*Requests`, a Session subclass with an
`__operations__` tuple) with the blocking and the asyncio form of every
request: the request's structure or its members as typed keywords, and the
answer's record, or the list of records of a query. It also marks the package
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


def member_type(kinds, structure, index):
    """The Python type of a structure's member, in a record and as a request's
    keyword (coded: its enumeration or the raw code)."""
    kind = kinds.kinds[structure][index]
    declared = kinds.types.get(structure, ())
    typedef = declared[index] if index < len(declared) else None
    if kind == "char":
        codes = kinds.code_set_of(typedef) if typedef else None
        return "_%s | str" % codes if codes else "str"
    return SCALARS[kind]


def write(folder, module_name):
    sys.path.insert(0, folder)
    module = importlib.import_module(module_name)
    kinds = module.KINDS
    companion = kinds.module.__name__
    requests = [value for name, value in vars(module).items()
                if name.endswith("Requests") and isinstance(value, type) and hasattr(value, "__operations__")]
    lines = ['"""Type information of %s, written by the build from the class table of %s."""'
             % (module_name, companion),
             "from typing import Any, NamedTuple, TypeAlias", "",
             "import %s" % companion, "",
             "from zephgate.client import Session",
             "from zephgate.records import CodeSet, RecordKinds", "",
             "KINDS: RecordKinds", ""]
    lines.append("__all__ = [%s]" % ", ".join(repr(name) for name in module.__all__))
    lines.append("")
    for name, codes in kinds.codes.items():
        lines.append("class %s(CodeSet):" % name)
        lines.append('    """%s"""' % (codes.__doc__ or name))
        for member in codes:
            lines.append("    %s = %r" % (member.name, member.value))
        lines.append("")
    # Aliases: a record's member or a keyword of the same name as a code set
    # would hide the code set in its own annotation.
    for name in kinds.codes:
        lines.append("_%s: TypeAlias = %s" % (name, name))
    lines.append("")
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
                typed = ["%s: %s = ..." % (member, member_type(kinds, operation.structure, index))
                         for index, member in enumerate(members) if not keyword.iskeyword(member)]
                arguments = "self, request: %s.%s | None = None, /, *, timeout: float | None = None%s" % (
                    companion, operation.structure, "".join(", " + text for text in typed))
            lines.append("    def %s(%s) -> %s: ..." % (operation.method, arguments, result))
            lines.append("    async def %s_async(%s) -> %s: ..." % (operation.method, arguments, result))
        lines.append("")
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
    for module_name in argv[2:]:
        write(argv[1], module_name)


if __name__ == "__main__":
    main(sys.argv)
