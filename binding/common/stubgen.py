"""Writes the type information of a companion module from the class table of its
extension module, the table that gateclasses.build() makes the classes from:

    python3 stubgen.py FOLDER COMPANION

imports the extension module _COMPANION from FOLDER (where the build has just
put it, beside the package zephgate with the companion helper) and writes there

    COMPANION.pyi                 the stub file, which type checkers and editors
                                  read beside the module (FOLDER on their path)
    COMPANION-stubs/__init__.pyi  the same, as a stub-only package (PEP 561):
    COMPANION-stubs/py.typed      mypy reads the stubs of a top-level module
                                  installed in site-packages only from there

Every line comes from the table: each structure's members with their kinds,
the Python types of the API and callback class functions, the constants and
the cvar variables of the module, so a member or an operation added to the
native lists reaches the stubs with the next build. A function of the API or
callback class without a signature in the table stops the build.
"""
import os
import re
import sys

PREFIX = "CVeloZeph"


class Stub:
    """The lines of one stub file."""

    def __init__(self, module, companion):
        self.module, self.companion = module, companion
        self.table = module._classes
        self.signatures = self.table["signatures"]
        self.structures = dict(self.table["structures"])
        self.lines = []

    def line(self, text=""):
        self.lines.append(text)

    def annotation(self, text):
        """A signature's type text as the companion module names it: a structure
        a callback receives as a dictionary is its TypedDict."""
        if self.table["records"] != "dict":
            return text
        return re.sub(r"\b(%s\w+)\b" % PREFIX,
                      lambda m: gateclasses.record_dict_name(m.group(1)) if m.group(1) in self.structures
                      else m.group(1), text)

    def method(self, function, name, static=False, callback=False):
        """One function of the API or callback class, its parameters positional
        only (the module functions take no keywords; a subclass may name a
        callback's parameters as it likes)."""
        if function not in self.signatures:
            sys.exit("stubgen: %s.%s has no signature in the class table (signatures.h)"
                     % (self.module.__name__, function))
        result, parameters, required = self.signatures[function]
        names = parameter_names(parameters, callback, name)
        listed = ["self"] if not static else []
        for index, (parameter, type_text) in enumerate(zip(names, parameters)):
            text = "%s: %s" % (parameter, self.annotation(type_text) if callback else type_text)
            listed.append(text + (" = ..." if index >= required else ""))
        if parameters or not static:
            listed.append("/")
        if static:
            self.line("    @staticmethod")
        self.line("    def %s(%s) -> %s: ..." % (name, ", ".join(listed), result))

    def class_functions(self, cls):
        """(module function, method name) of the class's methods, in table order."""
        prefix = cls + "_"
        return [(function, function[len(prefix):]) for function in vars(self.module)
                if function.startswith(prefix) and function[len(prefix):] not in ("swigregister", "swiginit")]

    def write(self):
        table, module = self.table, self.module
        self.line("# The type information of %s, made by the build (binding/common/stubgen.py) from"
                  % self.companion)
        self.line("# the class table of %s: not to be edited." % module.__name__)
        self.line("from typing import Any, Final, TypedDict, type_check_only")
        self.line()
        self.line("class _Proxy:")
        self.line("    @property")
        self.line("    def thisown(self) -> bool: ...")
        self.line("    @thisown.setter")
        self.line("    def thisown(self, value: bool) -> None: ...")
        self.line()
        self.line("class _Structure(_Proxy):")
        self.line("    this: Any")
        self.line("    __swig_destroy__: Any")
        self.line()
        self.constants()
        self.api_class()
        if table["callback"] is not None:
            self.callback_class()
        for name, members in table["structures"]:
            self.line("class %s(_Structure):" % name)
            self.line("    def __init__(self) -> None: ...")
            for member, kind in zip(members, table["member_kinds"][name]):
                self.line("    %s: %s" % (member, gateclasses.MEMBER_TYPES[kind].__name__))
            self.line()
        if table["records"] == "dict":
            for name, _ in table["structures"]:
                self.line("class %s(TypedDict):" % gateclasses.record_dict_name(name))
                for member, value_type in gateclasses.record_dict_types(table, name).items():
                    self.line("    %s: %s" % (member, value_type.__name__))
                self.line()
        return "\n".join(self.lines).rstrip() + "\n"

    def constants(self):
        module = self.module
        if hasattr(module, "cvar"):
            self.line("@type_check_only")
            self.line("class _Variables:")
            self.line('    """The read-only variables of cvar."""')
            for name in dir(module.cvar):
                self.line("    @property")
                self.line("    def %s(self) -> %s: ..." % (name, type(getattr(module.cvar, name)).__name__))
            self.line()
            self.line("cvar: _Variables")
        if hasattr(module, "set_null"):
            self.line("def set_null(value: object, /) -> None: ...")
        if hasattr(module, "is_null"):
            self.line("def is_null(value: int | float | str, /) -> bool: ...")
        for name in self.table["constants"]:
            self.line("%s: Final = %r" % (name, getattr(module, name)))
        self.line()

    def api_class(self):
        name, statics = self.table["api"]
        self.a_class(name, ['"""The API. An object comes only from its factory and ends with Release."""',
                            "this: Any",
                            "def __init__(self, *args: Any, **kwargs: Any) -> None:",
                            '    """Raises AttributeError: the factory makes the objects."""'],
                     lambda method: {"static": method in statics})

    def callback_class(self):
        self.a_class(self.table["callback"],
                     ['"""The callback class: subclass it and override the callbacks wanted."""',
                      "def __init__(self) -> None: ...",
                      "def __disown__(self) -> Any: ...",
                      "__swig_destroy__: Any"],
                     lambda method: {"callback": True})

    def a_class(self, name, head, kind):
        """The API or callback class: its head lines, then its methods; kind(method)
        gives method()'s keywords."""
        self.line("class %s(_Proxy):" % name)
        for text in head:
            self.line("    " + text)
        for function, method in self.class_functions(name):
            self.method(function, method, **kind(method))
        self.line()

def parameter_names(parameters, callback, method):
    """Names for positional parameters, from their types: a structure by its
    name (CVeloZephInputOrderField: input_order), an int after a structure in
    an operation or an answer, or as an operation's only parameter, the request
    id, an int before a volume list its count, a callback's bool the last flag,
    anything else by its type."""
    answer = not callback or any(PREFIX + "RspInfoField" in p for p in parameters)
    names = []
    for index, type_text in enumerate(parameters):
        first = type_text.split(" | ")[0]
        before = parameters[index - 1].split(" | ")[0] if index else ""
        after = parameters[index + 1].split(" | ")[0] if index + 1 < len(parameters) else ""
        if first.startswith(PREFIX) and first.endswith("Field"):
            name = snake(first[len(PREFIX):-len("Field")])
        elif first.startswith(PREFIX):
            name = "spi"
        elif first == "int" and answer and (before.endswith("Field") or (len(parameters) == 1 and method.startswith("Req"))):
            name = "request_id"
        elif first == "int" and after == "tuple[int, ...]":
            name = "count"
        elif first == "bool" and callback:
            name = "is_last"
        else:
            name = {"int": "number", "str": "text", "bool": "flag", "list[bytes]": "codes",
                    "tuple[int, ...]": "volumes"}[first]
        names.append(name)
    # Repeated names are numbered.
    return [name if names.count(name) == 1 else "%s%d" % (name, names[:i + 1].count(name))
            for i, name in enumerate(names)]


def snake(name):
    return re.sub(r"(?<=[a-z0-9])(?=[A-Z])|(?<=[A-Z])(?=[A-Z][a-z])", "_", name).lower()


def write_if_changed(path, text):
    """Leaves a file that already says the same untouched (its time too)."""
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".new", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".new", path)


if __name__ == "__main__":
    folder, companion = sys.argv[1:]
    sys.path.insert(0, folder)
    import importlib
    # The companion helper the build put beside the modules, whose names and
    # member types the stubs follow.
    from zephgate import gateclasses
    text = Stub(importlib.import_module("_" + companion), companion).write()
    write_if_changed(os.path.join(folder, companion + ".pyi"), text)
    write_if_changed(os.path.join(folder, companion + "-stubs", "__init__.pyi"), text)
    write_if_changed(os.path.join(folder, companion + "-stubs", "py.typed"), "")
