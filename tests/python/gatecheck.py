"""Checks and test pieces shared by the tests of the three extension modules:
their function tables, null-marker functions, structure accessors, cvar, and
API and callback objects driven against a test front."""
import ctypes
import inspect
import queue
import re
import sys
import threading

import pytest

import waiting
from waiting import GUARD as WAIT  # every wait is bounded by the hang guard


# ---------------------------------------------------------------- function table

def module_functions(module):
    """The module's functions in table order."""
    return [name for name, value in vars(module).items()
            if type(value).__name__ == "builtin_function_or_method"]


def structure_entries(name, members):
    """The accessor family of a structure in table order; members are tuples
    that start with the member's name."""
    entries = []
    for member, *_ in members:
        entries += [f"{name}_{member}_set", f"{name}_{member}_get"]
    return entries + [f"new_{name}", f"delete_{name}", f"{name}_swigregister", f"{name}_swiginit"]


def check_table_order(module, head, spi_class, api_class):
    """The table starts with `head`; after it stand the callback class's
    functions, then the API class's, which end with its registration and
    include GetApiVersion. Returns the API class's functions."""
    names = module_functions(module)
    assert names[:len(head)] == head
    rest = names[len(head):]
    families = [0 if re.fullmatch(rf"(new_|delete_|disown_)?{spi_class}(_\w+)?", n) else
                1 if n.startswith(api_class + "_") else None for n in rest]
    assert None not in families and families == sorted(families), rest
    api = [n for n, f in zip(rest, families) if f == 1]
    assert f"{api_class}_GetApiVersion" in api and api[-1] == f"{api_class}_swigregister"
    assert all(getattr(module, n).__doc__ is None for n in names)
    return names


def type_error_text(function, position, type_text):
    return f"in method '{function}', argument {position} of type '{type_text}'"


def expect_errors(cases):
    """Each (call, error, text): the call raises exactly `error` with exactly `text`."""
    for call, error, text in cases:
        with pytest.raises(error) as caught:
            call()
        assert type(caught.value) is error and str(caught.value) == text


def named_codes(groups, blank=None):
    """("VELO_ZEPH_<group>_<name>", character) from (group, "name character ...")
    pairs; the word `blank`, where given, stands for a space."""
    constants = []
    for group, pairs in groups:
        words = pairs.split(" ")
        constants += [(f"VELO_ZEPH_{group}_{name}", " " if character == blank else character)
                      for name, character in zip(words[0::2], words[1::2])]
    return constants


# ---------------------------------------------------------------- null markers and cvar

# The parameters of set_null's overloads, the same in every module.
SET_NULL_PROTOTYPES = ["int &", "double &", "char &", "short &", "long long &", "char *"]


def overload_message(function, prototypes, namespace):
    return (f"Wrong number or type of arguments for overloaded function '{function}'.\n"
            "  Possible C/C++ prototypes are:\n"
            + "".join(f"    {namespace}::{function}({p})\n" for p in prototypes))


def check_overload_refusals(function, refused, message):
    """Each argument tuple of `refused` fits no overload: TypeError with
    `message`; two arguments are one too many."""
    for args in refused:
        with pytest.raises(TypeError) as error:
            function(*args)
        assert str(error.value) == message, args
    with pytest.raises(TypeError) as error:
        function("a", "b")
    name = function.__name__
    assert str(error.value) == (f"{name} expected at most 1 arguments, got 2\n"
                                f"Additional information:\n{message}")


def check_set_null_changes_nothing_visible(module, companion):
    text = "abc"
    assert module.set_null(text) is None and text == "abc"
    assert module.set_null(None) is None  # a null text: nothing to write to
    assert companion.set_null("") is None and companion.is_null("") is True


def read_only_failures(cvar, name, values):
    """Sets the variable to each of `values`, then deletes it: what was not
    refused as read-only, as (name, what happened)."""
    failures = []
    attempts = [lambda value=value: setattr(cvar, name, value) for value in values]
    for attempt in attempts + [lambda: delattr(cvar, name)]:
        try:
            attempt()
            failures.append((name, "accepted"))
        except AttributeError as error:
            if str(error) != f"Variable {name} is read-only.":
                failures.append((name, str(error)))
    return failures


# ---------------------------------------------------------------- structures

def raw(p, offset, size):
    return ctypes.string_at(int(p) + offset, size)


def text_cases(size, beyond):
    """Values a text member of `size` bytes takes (value, read back) and refuses
    (value, exception); `beyond` is a character without a GB2312 form."""
    most = (size - 1) // 3  # Chinese characters that fit: three UTF-8 bytes each
    accepted = [("a" * (size - 1), "a" * (size - 1)), ("中" * most, "中" * most), (None, ""),
                ("ab" + beyond, "ab"), ("a\x00b", "a")]
    refused = [("a" * size, TypeError), ("中" * (most + 1), TypeError), (b"ab", TypeError),
               (5, TypeError), ("\ud800", TypeError)]
    return accepted, refused


def check_member(module, p, name, member, place, zero, stored, cases, declared, namespace=None):
    """One member's accessors on the structure at p (`place`: its offset and
    width): it reads `zero`, stores `stored` (value, bytes) in place, reads back
    every accepted (value, read back) of `cases`, and refuses every refused
    (value, exception) with the setter's text naming `declared` (where None:
    the value type of `namespace` the first text names), changing nothing."""
    offset, width = place
    get, set_ = getattr(module, f"{name}_{member}_get"), getattr(module, f"{name}_{member}_set")
    got = get(p)
    assert type(got) is type(zero) and got == zero, member
    value, stored_bytes = stored
    set_(p, value)
    assert raw(p, offset, width) == stored_bytes.ljust(width, b"\x00"), member
    accepted, refused = cases
    for value, expected in accepted:
        assert set_(p, value) is None
        got = get(p)
        assert type(got) is type(expected) and got == expected, (member, value)
    known, known_read = accepted[0]
    set_(p, known)
    for value, error in refused:
        with pytest.raises(error) as caught:
            set_(p, value)
        assert type(caught.value) is error, (member, value)
        text = str(caught.value)
        if declared is None:
            declared = re.fullmatch(rf"in method '.*', argument 2 of type '({namespace}::TVeloZeph\w+Type)'",
                                    text).group(1)
        assert text == f"in method '{name}_{member}_set', argument 2 of type '{declared}'"
        assert get(p) == known_read, (member, value)  # a refused value changes nothing


def check_freed_once(module, p, namespace, name, member):
    """A new structure `p` is owned, shows its type, is deleted once (None is
    ignored) and is gone after."""
    delete = getattr(module, "delete_" + name)
    assert p.own() is True
    assert re.fullmatch(rf"<Swig Object of type '{namespace}::{name} \*' at 0x[0-9a-f]+>", repr(p))
    assert delete(None) is None
    assert delete(p) is None and p.own() is False
    assert delete(p) is None  # freed once
    with pytest.raises(ReferenceError):
        getattr(module, f"{name}_{member}_get")(p)


def check_class_table(module, companion, structures, classes):
    """The module's class table lists `structures` (name, size, members) and
    otherwise holds `classes`; the companion's structure classes are built from it."""
    table = module._classes
    assert [(name, list(members)) for name, members in table["structures"]] == \
        [(name, [member for member, *_ in members]) for name, _, members in structures]
    for key, value in classes.items():
        assert table[key] == value, key
    for name, members in table["structures"]:
        cls = getattr(companion, name)
        assert cls.__module__ == companion.__name__
        assert cls.__swig_destroy__ is getattr(module, "delete_" + name)
        assert [k for k, v in vars(cls).items() if isinstance(v, property)] == list(members)


class TypeDescriptor(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("display", ctypes.c_char_p)]


class TypeTable(ctypes.Structure):
    pass


TypeTable._fields_ = [("types", ctypes.POINTER(ctypes.POINTER(TypeDescriptor))),
                      ("size", ctypes.c_size_t), ("next", ctypes.POINTER(TypeTable)),
                      ("filled", ctypes.c_int)]


def type_tables():
    """The pointer types of every loaded module, a list of (name, display) per
    module, read from the ring of the modules' tables the interpreter holds."""
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    capsule = sys.modules["velo_runtime_data1"].type_pointer_capsule
    start = table = ctypes.cast(get_pointer(capsule, b"velo_runtime_data1.type_pointer_capsule"),
                                ctypes.POINTER(TypeTable))
    tables = []
    while True:
        tables.append([(table.contents.types[i].contents.name.decode(),
                        table.contents.types[i].contents.display.decode())
                       for i in range(table.contents.size)])
        table = table.contents.next
        if ctypes.addressof(table.contents) == ctypes.addressof(start.contents):
            return tables


# ---------------------------------------------------------------- API and callback objects

def release_quietly(api):
    """Releases an API object a test may have released already."""
    try:
        api.Release()
    except ReferenceError:
        pass


class Recording:
    """Base of a callback class that puts each callback it defines on a queue as
    (name, args), keeping the structures of `structure_type` it was given. Stands
    before the module's callback class among the bases."""
    structure_type = ()

    def __init__(self):
        super().__init__()
        self.events = queue.Queue()
        self.kept = []

    def record(self, name, *args):
        self.kept += [a for a in args if isinstance(a, self.structure_type)]
        self.events.put((name, args))

    def next(self, name, timeout=WAIT):
        while True:
            got, args = waiting.get(self.events, name, timeout)
            if got == name:
                return args


def check_callback_argument_error(module, function, spi, args, error, position, type_text):
    """The callback class function `function` of the module refuses `args`
    for `spi`, naming the argument, and calls nothing."""
    with pytest.raises(error) as e:
        getattr(module, function)(spi, *args)
    assert str(e.value) == type_error_text(function, position, type_text) and type(e.value) is error
    assert spi.events.empty()


def connect(api, front, spi):
    """Starts the API object against the front and waits for the connection."""
    api.RegisterSpi(spi)
    api.RegisterFront(f"tcp://127.0.0.1:{front.port}")
    api.Init()
    spi.next("OnFrontConnected")


def login(api, spi, request_class, request_id):
    """Logs in as user01 and returns the arguments of the answer."""
    request = request_class()
    request.LogInAccount, request.Password = "user01", "secret"
    assert api.ReqUserLogin(request, request_id) == 0
    return spi.next("OnRspUserLogin")


def refusing_inside(spi_class, api, outcome):
    """A callback class whose OnFrontConnected tries Release and Join on `api`
    and puts ("release", error text) and ("join", result) on `outcome`."""
    class Inside(spi_class):
        def OnFrontConnected(self):
            try:
                api.Release()
            except RuntimeError as e:
                outcome.put(("release", str(e)))
            outcome.put(("join", api.Join()))
    return Inside


def start_refusing_inside(api, front, spi_class, outcome, registered=lambda: None):
    """Starts `api` with a new object of `spi_class` (a refusing_inside class),
    to which nothing but the API object holds a reference, and checks both
    refusals; `registered` runs once the object is registered."""
    api.RegisterSpi(spi_class())
    registered()
    api.RegisterFront(f"tcp://127.0.0.1:{front.port}")
    api.Init()
    assert waiting.get(outcome, "Release refused inside a callback")[0] == "release"
    assert waiting.get(outcome, "Join refused inside a callback") == ("join", -1)


def start_join(api):
    """A thread that calls api.Join(), started and returned with the queue its
    result comes on once the Join waits inside the API object's handshake.

    However slowly the thread comes to its call, the caller goes on only once
    the Join is in: a Release before it would leave the Join a released
    object, which it refuses. The module's Join enters the handshake before
    it first lets the interpreter lock go, and runs no bytecode before; the
    profile function marks the call with a store, after which the thread runs
    no bytecode that could give the lock away: the caller, which looks with
    the lock, sees the mark only once the Join waits in the handshake.

    The thread calls the module's function itself, not the bound method over
    it: CPython 3.12 gives no c_call event for a C function called through a
    bound method."""
    join_function = inspect.getattr_static(type(api), "Join").__func__
    joined = queue.Queue()
    called = [False]

    def mark(frame, event, arg):
        if event == "c_call" and arg is join_function:
            called[0] = True   # the last bytecode the thread runs before the call

    def join():
        sys.setprofile(mark)
        try:
            joined.put(join_function(api))
        finally:
            sys.setprofile(None)
    joiner = threading.Thread(target=join, daemon=True)
    joiner.start()
    waiting.wait_until(lambda: called[0], "Join to be called")
    return joiner, joined


def check_release_ends_join(api, joining=lambda: None, releasing=lambda: None):
    """Join in one thread, Release in another: both end, Join with 0, and the
    API object is gone. `joining` runs once Join is inside the API object's
    handshake (start_join), `releasing` once Release is started."""
    joiner, joined = start_join(api)
    joining()
    releaser = threading.Thread(target=api.Release, daemon=True)
    releaser.start()
    releasing()
    waiting.join(releaser, "Release to return")
    waiting.join(joiner, "Join to return after Release")
    assert joined.get(timeout=0) == 0
    with pytest.raises(ReferenceError):
        api.Init()
