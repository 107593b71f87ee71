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
the Python types and parameter names of the API and callback class functions,
the constants with their values and the cvar variables of the module, and a
one-line description of each (made here and in gateclasses from the same
table), so a member or an operation added to the native lists reaches the stubs
with the next build. A function of the API or callback class without a
signature or parameter names in the table stops the build.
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
        """One function of the API or callback class, with the parameter names of
        its native declaration and its one-line description. An operation's
        parameters are positional only, as the module functions take them; a
        callback's are not, so that a type checker gives an unannotated override
        with the same names the types declared here (README.md of this folder)."""
        for needed in (self.signatures, self.table["parameter_names"]):
            if function not in needed:
                sys.exit("stubgen: %s.%s has no %s in the class table (signatures.h)"
                         % (self.module.__name__, function,
                            "signature" if needed is self.signatures else "parameter names"))
        result, parameters, required = self.signatures[function]
        names = self.table["parameter_names"][function]
        if len(names) != len(parameters):
            sys.exit("stubgen: %s.%s names %d parameters of %d" % (self.module.__name__, function,
                                                                   len(names), len(parameters)))
        listed = ["self"] if not static else []
        for index, (parameter, type_text) in enumerate(zip(names, parameters)):
            text = "%s: %s" % (parameter, self.annotation(type_text) if callback else type_text)
            listed.append(text + (" = ..." if index >= required else ""))
        if (parameters or not static) and not callback:
            listed.append("/")
        if static:
            self.line("    @staticmethod")
        self.line("    def %s(%s) -> %s:" % (name, ", ".join(listed), result))
        describe = callback_doc if callback else operation_doc
        self.line("        %s" % docstring(describe(self.table, name, names, parameters, result)))

    def class_functions(self, cls):
        """(module function, method name) of the class's methods, in table order."""
        prefix = cls + "_"
        return [(function, function[len(prefix):]) for function in vars(self.module)
                if function.startswith(prefix) and function[len(prefix):] not in ("swigregister", "swiginit")]

    def write(self):
        table, module = self.table, self.module
        self.line("# The type information of %s, made by the build (tools/stubgen.py) from"
                  % self.companion)
        self.line("# the class table of %s: not to be edited." % module.__name__)
        self.line("from abc import abstractmethod")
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
        users = gateclasses.structure_users(table)
        for name, members in table["structures"]:
            self.line("class %s(_Structure):" % name)
            self.line("    %s" % docstring(gateclasses.structure_doc(table, name, users)))
            self.line("    def __init__(self) -> None: ...")
            for index, (member, kind) in enumerate(zip(members, table["member_kinds"][name])):
                self.line("    %s: %s" % (member, gateclasses.MEMBER_TYPES[kind].__name__))
                self.line("    %s" % docstring(gateclasses.member_doc(table, name, index)))
            self.line()
        if table["records"] == "dict":
            for name, _ in table["structures"]:
                self.line("class %s(TypedDict):" % gateclasses.record_dict_name(name))
                self.line("    %s" % docstring("%s as a callback receives it: a new dictionary, its codes bytes"
                                               % name))
                for index, (member, value_type) in enumerate(gateclasses.record_dict_types(table, name).items()):
                    self.line("    %s: %s" % (member, value_type.__name__))
                    self.line("    %s" % docstring(gateclasses.member_doc(table, name, index)))
                self.line()
        return "\n".join(self.lines).rstrip() + "\n"

    def constants(self):
        module = self.module
        if hasattr(module, "cvar"):
            self.line("@type_check_only")
            self.line("class _Variables:")
            self.line('    """The read-only variables of cvar, with their values."""')
            for name in dir(module.cvar):
                self.line("    %s: Final = %s" % (name, literal(getattr(module.cvar, name))))
            self.line()
            self.line("cvar: _Variables")
        if hasattr(module, "set_null"):
            # What set_null takes: a text member's value, and None where the module's
            # null-marker policy accepts it (it then does nothing).
            try:
                module.set_null(None)
                value = "str | None"
            except TypeError:
                value = "str"
            self.line("def set_null(value: %s, /) -> None:" % value)
            self.line('    """Marks a text value as null."""')
        if hasattr(module, "is_null"):
            self.line("def is_null(value: int | float | str | None, /) -> bool:")
            self.line('    """Whether a member\'s value is its kind\'s null marker (None is)."""')
        for name in self.table["constants"]:
            self.line("%s: Final = %s" % (name, literal(getattr(module, name))))
        self.line()

    def api_class(self):
        name, statics = self.table["api"]
        # The class cannot be called (only its factory makes objects): an abstract
        # __init__ makes a type checker refuse the call.
        self.a_class(name, ['"""The API. An object comes only from its factory and ends with Release."""',
                            "this: Any",
                            "@abstractmethod",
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

def docstring(text):
    return '"""%s"""' % text.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')


def literal(value):
    """A constant's value as stub text (a float without a literal form as float)."""
    text = repr(value)
    return text if text not in ("inf", "-inf", "nan") else "float(%r)" % text


STRUCTURE = re.compile(r"\b%s(\w+)Field\b" % PREFIX)


def answers(table, operation):
    """The callbacks that answer an operation, by the tables' naming: ReqX by OnRspX
    and OnErrRtnX, SubscribeX by OnRspSubX, UnSubscribeX by OnRspUnSubX."""
    callbacks = []
    for stem, answer in (("Req", ("OnRsp", "OnErrRtn")), ("UnSubscribe", ("OnRspUnSub",)),
                         ("Subscribe", ("OnRspSub",))):
        if operation.startswith(stem):
            callbacks = [a + operation[len(stem):] for a in answer]
            break
    return [c for c in callbacks if "%s_%s" % (table["callback"], c) in table["signatures"]]


def operation_doc(table, name, names, parameters, result):
    """An operation's one-line description: what it sends (or does), what answers
    it, what its int result means."""
    given = ", ".join(names)
    if name in table["api"][1]:
        return ("The API's version text." if result == "str" else
                "Makes an API object (%s), which ends with Release." % given if given else "Makes an API object.")
    fixed = {"Release": "Ends the object: stops its sessions and threads; the object raises afterwards.",
             "Init": "Starts the object: connects to what was registered; the callbacks come from then on.",
             "Join": "Waits until the object is released; returns its exit status.",
             "RegisterSpi": "Sets the callback object whose methods the API calls (None: no callbacks)."}
    if name in fixed:
        return fixed[name]
    if result != "int":
        if name.startswith("Subscribe") and name.endswith("Topic"):
            return "Chooses where the %s flow starts at login (%s: %s*), before Init." % (
                name[len("Subscribe"):-len("Topic")].lower(), given,
                gateclasses.code_group(table["constants"]))
        return "Registers %s, before Init." % given
    sent = [STRUCTURE.search(p) for p in parameters]
    records = ["%s (%s)" % (n, m.group(0)) for n, m in zip(names, sent) if m]
    subscription = ("the cancellation of the subscription" if name.startswith("UnSubscribe") else
                    "the subscription" if name.startswith("Subscribe") else None)
    if records:
        what = "the request %s" % ", ".join(records)
    elif "list[bytes]" in parameters:
        what = "%s to the codes %s on %s" % (subscription, names[0], ", ".join(names[1:]))
    elif subscription:
        what = "%s for %s" % (subscription, given)
    else:
        what = "the request (%s)" % given if given else "the request"
    answered = answers(table, name)
    return "Sends %s%s. Returns %s." % (what, "; answered by " + " or ".join(answered) if answered else "",
                                        table["results"] or "0 when sent")


def callback_doc(table, name, names, parameters, result):
    """A callback's one-line description: when it comes and when its record is None."""
    if not parameters:
        return "Comes when the connection to the front is made: log in from here."
    if name == "OnFrontDisconnected":
        return "Comes when the connection to the front is lost; %s: why." % names[0]
    records = [(n, p) for n, p in zip(names, parameters) if STRUCTURE.search(p) and "RspInfo" not in p]
    lent = ("" if not any(STRUCTURE.search(p) for p in parameters) else
            " The records are lent: valid during the call only." if table["records"] == "structure" else
            " The records come as new dictionaries, their codes bytes.")
    if not records:
        return "Comes with an error answer (%s) to a request that has no answer of its own.%s" % (
            ", ".join(names), lent)
    record, record_type = records[0]
    operation = next((name.replace(a, r, 1) for a, r in (("OnRspUnSub", "UnSubscribe"), ("OnRspSub", "Subscribe"),
                                                         ("OnErrRtn", "Req"), ("OnRsp", "Req"))
                      if name.startswith(a)), None)
    if name.startswith("OnRtn"):
        text = "Comes with each %s the front pushes" % STRUCTURE.search(record_type).group(0)
    elif name.startswith("OnErrRtn"):
        text = "Comes when %s is refused after its answer: %s as sent, with the reason" % (operation, record)
    elif "is_last" in names:
        text = "Comes once per record of the answer to %s; is_last is True on the last call" % operation
    else:
        text = "Comes with the answer to %s: %s and its result" % (operation, record)
    if "| None" in record_type:
        text += "; %s is None when the answer has no record (a query that found nothing ends so)" % record
    return text + "." + lent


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
