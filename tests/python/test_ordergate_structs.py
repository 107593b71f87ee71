"""Structure functions of _ordergate: the accessor family of the 126 API
structures, their proxies and ownership, and the companion classes.

The structures and members expected come from the separately transcribed list
tests/cpp/orderapi/data/expected_layout.txt (name, kind, bytes per member); ctypes
rebuilds each structure's layout from it to look at the stored bytes."""
import ctypes
import re
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import _ordergate as m
import ordergate
import waiting
from gatecheck import expect_errors, type_tables

LAYOUT = Path(__file__).resolve().parent.parent / "cpp" / "orderapi" / "data" / "expected_layout.txt"


def read_structures():
    structures = []  # (name, [(member, kind, bytes)])
    current = None
    for line in LAYOUT.read_text().splitlines():
        fields = line.split()
        if not fields or fields[0] == "#":
            continue
        if fields[0] == "S":
            current = (fields[1], [])
            structures.append(current)
        elif fields[0] == "M" and current:
            current[1].append((fields[1], fields[2], int(fields[3])))
        else:
            current = None
    return structures


STRUCTURES = read_structures()
BY_NAME = dict(STRUCTURES)
CTYPES = {"char": ctypes.c_char, "short": ctypes.c_short, "int": ctypes.c_int,
          "int64": ctypes.c_longlong, "double": ctypes.c_double}


def layout(name):
    fields = [(member, ctypes.c_char * size if kind == "text" else CTYPES[kind])
              for member, kind, size in BY_NAME[name]]
    return type(name + "Layout", (ctypes.Structure,), {"_fields_": fields})


def raw(proxy, name, member, size=None):
    field = getattr(layout(name), member)
    return ctypes.string_at(int(proxy) + field.offset, size or field.size)


def fn(name, member, action):
    return getattr(m, f"{name}_{member}_{action}")


def table_entries(name, members):
    entries = []
    for member, _, _ in members:
        entries += [f"{name}_{member}_set", f"{name}_{member}_get"]
    return entries + [f"new_{name}", f"delete_{name}", f"{name}_swigregister",
                      f"{name}_swiginit"]


def test_structure_functions_stand_in_table_order():
    assert len(STRUCTURES) == 126
    functions = [n for n, v in vars(m).items() if type(v).__name__ == "builtin_function_or_method"]
    expected = [e for name, members in STRUCTURES for e in table_entries(name, members)]
    assert len(expected) == 3316
    start = functions.index(expected[0])
    assert functions[start - 1] == "is_null"
    assert functions[start:start + len(expected)] == expected
    assert all(getattr(m, e).__doc__ is None for e in expected)


def test_class_table_lists_every_structure_and_the_companion_is_built_from_it():
    table = m._classes
    assert [(name, list(members)) for name, members in table["structures"]] == \
        [(name, [member for member, _, _ in members]) for name, members in STRUCTURES]
    assert table["api"] == ("CVeloZephTraderApi", ("CreateZephTraderApi", "GetApiVersion"))
    assert table["callback"] == "CVeloZephTraderSpi"
    assert table["constants"] == ("VELO_TERT_RESTART", "VELO_TERT_RESUME", "VELO_TERT_QUICK")
    # The companion classes are those of the table, nothing found by scanning names.
    for name, members in table["structures"]:
        cls = getattr(ordergate, name)
        assert cls.__module__ == "ordergate"
        assert [k for k, v in vars(cls).items() if isinstance(v, property)] == list(members)
    assert [ordergate.VELO_TERT_RESTART, ordergate.VELO_TERT_RESUME, ordergate.VELO_TERT_QUICK] == [0, 1, 2]
    assert ordergate.CVeloZephTraderApi.GetApiVersion is m.CVeloZephTraderApi_GetApiVersion


def test_pointer_types_are_in_the_type_table():
    tables = type_tables()
    expected = [(f"_p_ZIVOZUVUVERU__{name}", f"ZIVOZUVUVERU::{name} *") for name, _ in STRUCTURES]
    assert [t[:126] for t in tables].count(expected) == 1
    # The text array types: one per size of a text member, in ascending size.
    own = next(t for t in tables if t[:126] == expected)
    sizes = sorted({size for _, members in STRUCTURES for _, kind, size in members if kind == "text"})
    assert [t for t in own if t[0].startswith("_p_a_")] == \
        [(f"_p_a_{n}__char", f"char (*)[{n}]") for n in sizes]


# Per member kind: values accepted (value, read back) and refused (value, exception).
def text_cases(size):
    most = (size - 1) // 3  # Chinese characters that fit: three UTF-8 bytes each
    accepted = [("a" * (size - 1), "a" * (size - 1)), ("", ""), ("中文", "中文"),
                ("中" * most, "中" * most), (None, "")]
    refused = [("a" * size, TypeError), ("中" * (most + 1), TypeError),
               ("a" * (size - 2) + "\x00b", TypeError), (b"abc", TypeError), (5, TypeError),
               ("\ud800", TypeError)]
    return accepted, refused


KIND_CASES = {
    "char": ([("A", "A"), (127, "\x7f"), (-1, "\udcff"), (-128, "\udc80"), (True, "\x01"),
              ("", "\x00"), (None, "\x00"), ("\x00", "\x00")],
             [(128, OverflowError), (-129, OverflowError), (2 ** 31, OverflowError),
              (2 ** 63, OverflowError), ("ab", TypeError), ("é", TypeError),
              ("\udcff", TypeError), (b"A", TypeError), (1.0, TypeError)]),
    "int": ([(2 ** 31 - 1, 2 ** 31 - 1), (-2 ** 31, -2 ** 31), (True, 1), (7, 7)],
            [(2 ** 31, OverflowError), (-2 ** 31 - 1, OverflowError), (2 ** 32, OverflowError),
             (2 ** 63, OverflowError), (1.0, TypeError), ("1", TypeError), (None, TypeError)]),
    "short": ([(32767, 32767), (-32768, -32768), (True, 1)],
              [(32768, OverflowError), (-32769, OverflowError), (2 ** 31, OverflowError),
               (2 ** 63, OverflowError), (1.0, TypeError), (None, TypeError)]),
    "int64": ([(2 ** 63 - 1, 2 ** 63 - 1), (-2 ** 63, -2 ** 63), (2 ** 31, 2 ** 31), (True, 1)],
              [(2 ** 63, OverflowError), (-2 ** 63 - 1, OverflowError), (1.0, TypeError),
               ("1", TypeError)]),
    "double": ([(1.5, 1.5), (3, 3.0), (True, 1.0), (1.7976931348623157e308, 1.7976931348623157e308),
                (-0.25, -0.25)],
               [(10 ** 400, TypeError), ("1.0", TypeError), (None, TypeError)]),
}
ZERO = {"text": "", "char": "\x00", "short": 0, "int": 0, "int64": 0, "double": 0.0}


def cases(kind, size):
    return text_cases(size) if kind == "text" else KIND_CASES[kind]


def expected_message(name, member, kind, size):
    declared = f"char \\[{size}\\]" if kind == "text" else r"ZIVOZUVUVERU::TVeloZeph\w+Type"
    return f"in method '{name}_{member}_set', argument 2 of type '{declared}'"


@pytest.mark.parametrize("name,members", STRUCTURES, ids=[s[0] for s in STRUCTURES])
def test_every_member_reads_zero_then_round_trips_and_refuses(name, members):
    p = getattr(m, "new_" + name)()
    size = ctypes.sizeof(layout(name))
    assert ctypes.string_at(int(p), size) == bytes(size)
    for member, kind, bytes_ in members:
        get, set_ = fn(name, member, "get"), fn(name, member, "set")
        got = get(p)
        assert type(got) is type(ZERO[kind]) and got == ZERO[kind], member
        accepted, refused = cases(kind, bytes_)
        for value, expected in accepted:
            assert set_(p, value) is None
            got = get(p)
            expected = value if expected is None else expected
            assert type(got) is type(expected) and got == expected, (member, value)
        known, known_read = accepted[0][0], accepted[0][1]
        set_(p, known)
        messages = set()
        for value, error in refused:
            with pytest.raises(error) as caught:
                set_(p, value)
            assert type(caught.value) is error, (member, value)
            messages.add(str(caught.value))
            assert get(p) == known_read, (member, value)  # a failing setter changes nothing
        assert len(messages) == 1, messages  # one fixed text per setter
        assert re.fullmatch(expected_message(name, member, kind, bytes_), messages.pop())
    getattr(m, "delete_" + name)(p)


def test_stored_bytes():
    name = "CVeloZephInputOrderField"
    p = m.new_CVeloZephInputOrderField()
    m.CVeloZephInputOrderField_SecurityID_set(p, "abcdef")
    m.CVeloZephInputOrderField_SecurityID_set(p, "中文")
    assert raw(p, name, "SecurityID") == "中文".encode("gb2312") + bytes(27)
    m.CVeloZephInputOrderField_Direction_set(p, -1)
    assert raw(p, name, "Direction") == b"\xff"
    m.CVeloZephInputOrderField_LimitPrice_set(p, 2.5)
    m.CVeloZephInputOrderField_VolumeTotalOriginal_set(p, -7)
    record = layout(name).from_address(int(p))
    assert (record.LimitPrice, record.VolumeTotalOriginal) == (2.5, -7)
    s = m.new_CVeloZephSecurityField()
    m.CVeloZephSecurityField_SecurityStatus_set(s, -2 ** 63)
    assert layout("CVeloZephSecurityField").from_address(int(s)).SecurityStatus == -2 ** 63
    f = m.new_CVeloZephFensUserInfoField()
    m.CVeloZephFensUserInfoField_FensVer_set(f, -2)
    assert raw(f, "CVeloZephFensUserInfoField", "FensVer") == b"\xfe\xff"


@pytest.mark.parametrize("value,stored", [
    ("ab\x00cd", "ab"),      # the text before a NUL; all five bytes count against the limit
    ("a😀b", "ab"),          # characters that GB2312 lacks are dropped
    ("éßα", "éα"),
    ("₠" * 6, ""),
])
def test_text_conversion_on_write(value, stored):
    p = m.new_CVeloZephRspInfoField()
    m.CVeloZephRspInfoField_ErrorMsg_set(p, value)
    assert m.CVeloZephRspInfoField_ErrorMsg_get(p) == stored
    assert raw(p, "CVeloZephRspInfoField", "ErrorMsg").rstrip(b"\x00") == stored.encode("gb2312")


def test_text_filled_by_the_api_reads_back_whole():
    p = m.new_CVeloZephRspInfoField()
    at = int(p) + layout("CVeloZephRspInfoField").ErrorMsg.offset
    ctypes.memmove(at, "中".encode("gb2312") * 40 + b"\x00", 81)
    text = m.CVeloZephRspInfoField_ErrorMsg_get(p)
    assert text == "中" * 40  # 120 bytes of UTF-8 from an 81-byte member
    with pytest.raises(TypeError, match=re.escape("argument 2 of type 'char [81]'")):
        m.CVeloZephRspInfoField_ErrorMsg_set(p, text)
    # A member filled to its last byte without a NUL, and bytes that are no GB2312.
    ctypes.memmove(at, b"x" * 81, 81)
    assert m.CVeloZephRspInfoField_ErrorMsg_get(p) == "x" * 81
    ctypes.memmove(at, b"\xd6\xd0\xff\x41\xce\xc4\x00", 7)
    text = m.CVeloZephRspInfoField_ErrorMsg_get(p)
    assert text.startswith("中") and text.endswith("文") and "\ufffd" not in text


LOGIN = "CVeloZephReqUserLoginField"


def message(function, argument, declared):
    return f"in method '{function}', argument {argument} of type '{declared}'"


def test_argument_errors():
    p, other = m.new_CVeloZephReqUserLoginField(), m.new_CVeloZephUserLogoutField()
    setter = f"{LOGIN}_LogInAccount_set"
    cases = [
        (lambda: m.CVeloZephReqUserLoginField_LogInAccount_set(p), TypeError,
         f"{setter} expected 2 arguments, got 1"),
        (lambda: m.CVeloZephReqUserLoginField_LogInAccount_set(p, "a", "b"), TypeError,
         f"{setter} expected 2 arguments, got 3"),
        (lambda: m.CVeloZephReqUserLoginField_swiginit(p), TypeError,
         "swiginit expected 2 arguments, got 1"),
        (lambda: m.CVeloZephReqUserLoginField_swiginit(p, p, p), TypeError,
         "swiginit expected 2 arguments, got 3"),
        # Argument 1 is examined before argument 2.
        (lambda: m.CVeloZephReqUserLoginField_LogInAccount_set(other, 5), TypeError,
         message(setter, 1, f"ZIVOZUVUVERU::{LOGIN} *")),
        (lambda: m.CVeloZephReqUserLoginField_LogInAccount_get(other), TypeError,
         message(f"{LOGIN}_LogInAccount_get", 1, f"ZIVOZUVUVERU::{LOGIN} *")),
        (lambda: m.CVeloZephReqUserLoginField_LogInAccount_get(None), TypeError,
         message(f"{LOGIN}_LogInAccount_get", 1, f"ZIVOZUVUVERU::{LOGIN} *")),
        (lambda: m.CVeloZephReqUserLoginField_LogInAccount_get("p"), TypeError,
         message(f"{LOGIN}_LogInAccount_get", 1, f"ZIVOZUVUVERU::{LOGIN} *")),
        (lambda: m.delete_CVeloZephReqUserLoginField(5), TypeError,
         message(f"delete_{LOGIN}", 1, f"ZIVOZUVUVERU::{LOGIN} *")),
        # None as the structure: the value is still checked.
        (lambda: m.CVeloZephReqUserLoginField_LogInAccountType_set(None, "ab"), TypeError,
         message(f"{LOGIN}_LogInAccountType_set", 2,
                 "ZIVOZUVUVERU::TVeloZephLogInAccountTypeType")),
        (lambda: m.CVeloZephInputCondOrderField_PriceTicks_set(None, 2 ** 31), OverflowError,
         message("CVeloZephInputCondOrderField_PriceTicks_set", 2,
                 "ZIVOZUVUVERU::TVeloZephVolumeType")),
        (lambda: m.CVeloZephInputOrderField_LimitPrice_set(None, 10 ** 400), TypeError,
         message("CVeloZephInputOrderField_LimitPrice_set", 2, "ZIVOZUVUVERU::TVeloZephPriceType")),
        (lambda: m.CVeloZephFensUserInfoField_FensVer_set(None, 32768), OverflowError,
         message("CVeloZephFensUserInfoField_FensVer_set", 2,
                 "ZIVOZUVUVERU::TVeloZephFensVerType")),
        (lambda: m.CVeloZephSecurityField_SecurityStatus_set(None, 1.0), TypeError,
         message("CVeloZephSecurityField_SecurityStatus_set", 2,
                 "ZIVOZUVUVERU::TVeloZephSecurityStatusType")),
    ]
    expect_errors(cases)
    for call in (lambda: m.new_CVeloZephReqUserLoginField(1),
                 lambda: m.CVeloZephReqUserLoginField_LogInAccount_get(),
                 lambda: m.CVeloZephReqUserLoginField_LogInAccount_get(p, p)):
        with pytest.raises(TypeError):
            call()
    assert m.CVeloZephReqUserLoginField_LogInAccount_set(None, "abc") is None
    assert m.delete_CVeloZephReqUserLoginField(None) is None


def test_pointer_rule_accepts_instances_and_refuses_look_alikes():
    p = m.new_CVeloZephRspInfoField()
    m.CVeloZephRspInfoField_ErrorID_set(p, 5)

    class Holder:
        pass

    holder, outer = Holder(), Holder()
    holder.this, outer.this = p, holder
    looped = Holder()
    looped.this = looped
    LookAlike = type("SwigPyObject", (), {})
    disguised = Holder()
    disguised.this = LookAlike()
    assert m.CVeloZephRspInfoField_ErrorID_get(outer) == 5
    for bad in (looped, LookAlike(), disguised, Holder()):
        with pytest.raises(TypeError, match="argument 1 of type"):
            m.CVeloZephRspInfoField_ErrorID_get(bad)
    # The first proxy of the wanted type in a chain is used.
    other = m.new_CVeloZephUserLogoutField()
    other.append(p)
    assert m.CVeloZephRspInfoField_ErrorID_get(other) == 5


def test_proxy_operations_and_cycles():
    p, q = m.new_CVeloZephRspInfoField(), m.new_CVeloZephRspInfoField()
    assert type(p).__name__ == "SwigPyObject"
    assert re.fullmatch(
        r"<Swig Object of type 'ZIVOZUVUVERU::CVeloZephRspInfoField \*' at 0x[0-9a-f]+>", repr(p))
    assert p.own() is True and p == p and p != q and int(p) != 0 and p.next() is None
    p.append(q)
    assert p.next() is q and repr(p).endswith(repr(q))
    for a, b in ((p, p), (q, p)):
        with pytest.raises(ValueError):
            a.append(b)
    with pytest.raises(TypeError, match="^Attempt to append a non SwigPyObject$"):
        p.append(1)
    instance = ordergate.CVeloZephRspInfoField()
    with pytest.raises(ValueError):
        m.CVeloZephRspInfoField_swiginit(instance, instance.this)
    # A long chain is released without running out of stack.
    head = tail = m.new_CVeloZephUserLogoutField()
    for _ in range(100000):
        link = m.new_CVeloZephUserLogoutField()
        tail.append(link)
        tail = link
    del head, tail, link


def test_ownership():
    p = m.new_CVeloZephRspInfoField()
    getter = m.CVeloZephRspInfoField_ErrorID_get
    gone = ("in method 'CVeloZephRspInfoField_ErrorID_get', argument 1 of type "
            "'ZIVOZUVUVERU::CVeloZephRspInfoField *': the structure was freed or its callback "
            "has returned")
    address = int(p)
    assert m.delete_CVeloZephRspInfoField(p) is None
    assert p.own() is False and int(p) == address
    assert m.delete_CVeloZephRspInfoField(p) is None  # frees once
    with pytest.raises(ReferenceError) as caught:
        getter(p)
    assert str(caught.value) == gone
    with pytest.raises(ReferenceError):
        m.CVeloZephRspInfoField_ErrorID_set(p, 1)
    p.acquire()
    del p  # owns a freed structure: nothing is freed again
    # A disowned structure stays alive and is freed by an explicit delete.
    q = m.new_CVeloZephRspInfoField()
    q.disown()
    m.CVeloZephRspInfoField_ErrorID_set(q, 3)
    assert getter(q) == 3
    m.delete_CVeloZephRspInfoField(q)
    with pytest.raises(ReferenceError):
        getter(q)


def test_companion_classes(capfd):
    classes = {n: c for n, c in vars(ordergate).items()
               if isinstance(c, type) and n.startswith("CVeloZeph") and n.endswith("Field")}
    assert list(classes) == [name for name, _ in STRUCTURES]
    for name, members in STRUCTURES:
        cls = classes[name]
        assert [k for k, v in vars(cls).items() if isinstance(v, property)] == \
            [member for member, _, _ in members]
        assert cls.__swig_destroy__ is getattr(m, "delete_" + name)
    order = ordergate.CVeloZephInputOrderField()
    order.SecurityID, order.LimitPrice, order.Direction = "600000", 10, "0"
    assert (order.SecurityID, order.LimitPrice, order.Direction) == ("600000", 10.0, "0")
    assert order.thisown is True
    assert m.CVeloZephInputOrderField_LimitPrice_get(order) == 10.0
    with pytest.raises(AttributeError):
        order.LimitPirce = 1.0  # no attributes besides the members
    # A second proxy attached to an instance is chained; the first stays in use.
    second = m.new_CVeloZephInputOrderField()
    m.CVeloZephInputOrderField_swiginit(order, second)
    assert order.this.next() is second and order.LimitPrice == 10.0
    del order, second
    assert "memory leak" not in capfd.readouterr().out


def lend(callback, name):
    """Lends a zero-filled structure to callback through the callback director
    (the callback function of a one-structure callback taking that structure)
    and returns what the callback returned. The structure is freed right after
    the call, so that a use after the revocation is caught by the address sanitizer."""
    callbacks = {"CVeloZephRspInfoField": "OnRspError", "CVeloZephOrderField": "OnRtnOrder",
                 "CVeloZephTradeField": "OnRtnTrade"}
    method, result = callbacks[name], []

    class Lender(ordergate.CVeloZephTraderSpi):
        pass

    setattr(Lender, method, lambda self, structure, *rest: result.append(callback(structure)))
    spi, structure = Lender(), getattr(m, "new_" + name)()
    try:
        extra = (0, True) if method == "OnRspError" else ()
        getattr(m, "CVeloZephTraderSpi_" + method)(spi.this, structure, *extra)
    finally:
        getattr(m, "delete_" + name)(structure)
    return result[0]


def test_lent_structure_is_revoked_after_the_callback():
    kept = []

    def callback(info):
        assert type(info) is ordergate.CVeloZephRspInfoField and info.this.own() is False
        assert (info.ErrorID, info.ErrorMsg) == (0, "")
        info.ErrorMsg = "中文"
        kept.append(info)
        return info.ErrorMsg

    assert lend(callback, "CVeloZephRspInfoField") == "中文"
    info = kept.pop()
    for access in (lambda: info.ErrorMsg, lambda: setattr(info, "ErrorID", 1),
                   lambda: m.CVeloZephRspInfoField_ErrorID_get(info.this)):
        with pytest.raises(ReferenceError):
            access()
    # Taking ownership of a lent structure never frees it.
    def acquire(order):
        order.this.acquire()
        m.delete_CVeloZephOrderField(order)
        assert order.StatusMsg == ""  # still the callback's structure

    lend(acquire, "CVeloZephOrderField")
    lend(lambda order: order.this.acquire(), "CVeloZephOrderField")
    with pytest.raises(ZeroDivisionError):
        lend(lambda s: 1 / 0, "CVeloZephTradeField")


def test_frees_while_other_threads_read():
    # Readers touch the current structure while the main thread frees it and
    # makes the next one: an access is never cut by a free, later accesses
    # raise.
    text = "中" * 26
    current, stop, revoked, wrong = [None], threading.Event(), [], []

    def reader():
        while not stop.is_set():
            p = current[0]
            try:
                m.CVeloZephOrderField_StatusMsg_set(p, text)
                read = m.CVeloZephOrderField_StatusMsg_get(p)
                if read != text:
                    wrong.append(read)
            except ReferenceError:
                revoked.append(1)

    def fresh():
        p = m.new_CVeloZephOrderField()
        m.CVeloZephOrderField_StatusMsg_set(p, text)
        return p

    current[0] = fresh()
    threads = [threading.Thread(target=reader, daemon=True) for _ in range(3)]
    for thread in threads:
        thread.start()
    try:
        for _ in range(300):
            old, current[0] = current[0], fresh()
            m.delete_CVeloZephOrderField(old)
    finally:
        stop.set()
        for thread in threads:
            waiting.join(thread, "a reader to end")
    assert wrong == []  # a structure being written is never seen cleared


def test_two_threads_on_one_structure_see_whole_values():
    # A writer alternates two long texts and two numbers in one structure while a
    # reader reads them on other threads: every value read is one that was set,
    # never a mix of two.
    investor = ordergate.CVeloZephInvestorField()
    texts = ("A" * 512, "B" * 512)
    numbers = (0x0101010101010101, -0x0202020202020202)
    stop, wrong = threading.Event(), []
    steps = [0] * 5  # each thread's, counted for the guard

    def writer(lane):
        for i in range(4000):
            if stop.is_set():
                return
            investor.Remark = texts[i % 2]
            steps[lane] += 1

    def reader(lane):
        for _ in range(4000):
            steps[lane] += 1
            value = investor.Remark
            if value not in texts and value != "":
                wrong.append(value)
                stop.set()
                return

    order = ordergate.CVeloZephOrderField()

    def number_writer(lane):
        for i in range(4000):
            steps[lane] += 1
            m.CVeloZephOrderField_LimitPrice_set(order, float(numbers[i % 2]))

    def number_reader(lane):
        for _ in range(4000):
            steps[lane] += 1
            if m.CVeloZephOrderField_LimitPrice_get(order) not in (0.0, float(numbers[0]), float(numbers[1])):
                wrong.append("price")

    threads = [threading.Thread(target=f, args=(lane,), daemon=True)
               for lane, f in enumerate((writer, reader, reader, number_writer, number_reader))]
    for thread in threads:
        thread.start()
    waiting.join_progressing(threads, lambda: sum(steps), "the threads' steps")
    assert wrong == []


def run_script(tmp_path, text):
    """Runs a program in a fresh interpreter; returns what it printed."""
    script = tmp_path / "script.py"
    script.write_text(text)
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=4 * waiting.GUARD)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_without_companion_structures_are_bare_and_unfreed_proxies_are_reported(tmp_path):
    printed = run_script(
        tmp_path,
        "import _ordergate as m\n"
        "class Bare:\n"
        "    def OnRspError(self, info, request_id, last):\n"
        "        self.kind = type(info).__name__\n"
        "bare = Bare()\n"
        "spi = m.new_CVeloZephTraderSpi(bare)\n"
        "info = m.new_CVeloZephRspInfoField()\n"
        "m.CVeloZephTraderSpi_OnRspError(spi, info, 0, True)\n"
        "m.delete_CVeloZephRspInfoField(info)\n"
        "assert bare.kind == 'SwigPyObject'\n"
        "m.delete_CVeloZephTraderSpi(spi)\n"
        "p = m.new_CVeloZephRspInfoField()\n"
        "del p\n")
    assert printed == ("swig/python detected a memory leak of type "
                       "'ZIVOZUVUVERU::CVeloZephRspInfoField *', no destructor found.\n")


def test_objects_alive_at_interpreter_exit_report_no_leak(tmp_path):
    # Objects that live until the interpreter's shutdown die after their class
    # data: that is no leak and is not reported as one.
    printed = run_script(
        tmp_path,
        "import sys\n"
        "import ordergate\n"
        "class Spi(ordergate.CVeloZephTraderSpi):\n"
        "    pass\n"
        "sys.keep_spi = Spi()\n"
        "sys.keep_order = ordergate.CVeloZephInputOrderField()\n")
    assert printed == ""



def test_python_destroy_hook_receives_a_lent_stand_in(tmp_path):
    # A structure class whose __swig_destroy__ is a Python function: at the death of
    # an owning instance the function gets a temporary proxy that does not own the
    # structure, and handing it to delete_S frees the structure.
    printed = run_script(
        tmp_path,
        "import _ordergate as m\n"
        "import ordergate\n"
        "seen = []\n"
        "def destroy(obj):\n"
        "    seen.append(obj.own())\n"
        "    seen.append(m.CVeloZephRspInfoField_ErrorID_get(obj))\n"
        "    m.delete_CVeloZephRspInfoField(obj)\n"
        "    try:\n"
        "        m.CVeloZephRspInfoField_ErrorID_get(obj)\n"
        "    except ReferenceError:\n"
        "        seen.append('freed')\n"
        "class Info(ordergate.CVeloZephRspInfoField):\n"
        "    __swig_destroy__ = destroy\n"
        "m.CVeloZephRspInfoField_swigregister(Info)\n"
        "info = Info()\n"
        "info.ErrorID = 5\n"
        "assert info.this.own() is True\n"
        "del info\n"
        "print(seen)\n")
    assert printed.strip() == "[False, 5, 'freed']"
