"""Structure members read and written through the companion classes of the
three modules: the text conversions, texts read on many threads at once, and
the members' properties, which must behave as the plain properties over the
module functions S_M_get and S_M_set do."""
import ctypes
import gc
import sys
import threading
import weakref

import pytest

import depthgate
import ordergate
import quotegate
import waiting

COMPANIONS = [ordergate, quotegate, depthgate]
TEXT_ROOM = 81  # CVeloZephRspInfoField.ErrorMsg, in every module


class Raw(bytes):
    """Bytes the API put into the member itself (no setter involved)."""


def error_msg_bytes(info):
    """Where ErrorMsg stands in the structure, and its bytes."""
    at = int(info.this) + ctypes.sizeof(ctypes.c_int)  # after ErrorID
    return at, ctypes.string_at(at, TEXT_ROOM)


# (case, written: a value given to the setter or Raw bytes, the member's bytes
# after it or the setter's exception, what the getter reads then).
CONVERSIONS = [
    ("ascii", "600000", b"600000", "600000"),
    ("gb2312", "浦发银行 A股", "浦发银行 A股".encode("gb2312"), "浦发银行 A股"),
    ("gb2312 from the api", Raw("浦发银行".encode("gb2312")), None, "浦发银行"),
    ("characters gb2312 lacks", "a😀b€c", b"abc", "abc"),
    ("bytes that are no gb2312", Raw(b"\xd6\xd0\xff\x41\xce\xc4"), None, "中A文"),
    ("nothing but such bytes", Raw(b"\xff\xfe"), None, ""),
    ("nothing but 0x80, the first byte above ascii", Raw(b"\x80\x80"), None, ""),
    ("a lead byte without its trail", Raw(b"a\xd6\x21b"), None, "a!b"),
    ("an incomplete last character", Raw(b"ab\xd6"), None, "ab"),
    ("the text before a nul", "ab\x00cd", b"ab", "ab"),
    ("full length", "x" * (TEXT_ROOM - 1), b"x" * (TEXT_ROOM - 1), "x" * (TEXT_ROOM - 1)),
    ("full length in utf-8", "中" * 26 + "xx", "中".encode("gb2312") * 26 + b"xx", "中" * 26 + "xx"),
    ("full member without a nul", Raw(b"y" * TEXT_ROOM), None, "y" * TEXT_ROOM),
    ("empty", "", b"", ""),
    ("none", None, b"", ""),
    ("too long", "x" * TEXT_ROOM, TypeError, "before"),
    ("too long in utf-8", "中" * 27, TypeError, "before"),
    ("a lone surrogate", "a\ud800", TypeError, "before"),
]


@pytest.mark.parametrize("companion", COMPANIONS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("case,written,stored,read", CONVERSIONS, ids=[c[0] for c in CONVERSIONS])
def test_text_conversions(companion, case, written, stored, read):
    info = companion.CVeloZephRspInfoField()
    info.ErrorMsg = "before"
    at, _ = error_msg_bytes(info)
    if isinstance(written, Raw):
        ctypes.memmove(at, bytes(written).ljust(TEXT_ROOM, b"\x00"), TEXT_ROOM)
    elif stored is TypeError:
        with pytest.raises(TypeError) as caught:
            info.ErrorMsg = written
        assert str(caught.value) == \
            "in method 'CVeloZephRspInfoField_ErrorMsg_set', argument 2 of type 'char [81]'"
        stored = b"before"  # a refused value changes nothing
    else:
        info.ErrorMsg = written
    if stored is not None:
        assert error_msg_bytes(info)[1] == stored.ljust(TEXT_ROOM, b"\x00")
    got = info.ErrorMsg
    assert type(got) is str and got == read


def test_texts_read_on_many_threads_at_once_come_out_right():
    # Threads started in three waves (the first end while the last still run)
    # read and write texts that need a converter and texts that need none, in
    # structures of their own, of each module in turn, and in one they share.
    texts = ["浦发银行", "600000", "中" * 26, "平安银行 A股"]
    shared = ordergate.CVeloZephRspInfoField()
    shared.ErrorMsg = texts[0]
    wrong, steps, threads = [], [0], []

    def work(lane):
        own = COMPANIONS[lane % len(COMPANIONS)].CVeloZephRspInfoField()
        for i in range(300):
            text = texts[(lane + i) % len(texts)]
            own.ErrorMsg = text
            if own.ErrorMsg != text:
                wrong.append((lane, text))
            if shared.ErrorMsg != texts[0]:
                wrong.append((lane, "shared"))
            steps[0] += 1

    for wave in range(3):
        started = [threading.Thread(target=work, args=(wave * 8 + k,), daemon=True) for k in range(8)]
        for thread in started:
            thread.start()
        threads += started
    waiting.join_progressing(threads, lambda: steps[0], "the readers' steps")
    assert wrong == []


def twin_of(cls, member, this):
    """An instance of a class of the same name whose member is the plain property
    over the module functions (the class is never registered), on the structure
    of `this`."""
    plain = vars(cls)[member]
    twin_class = type(cls.__name__, (cls.__mro__[1],), {member: property(plain.fget, plain.fset)})
    twin = twin_class.__new__(twin_class)
    twin.this = this
    return twin


def outcome(action):
    try:
        return ("value", action())
    except Exception as error:
        return (type(error), str(error))


# (member, a value it takes, a value it refuses) of CVeloZephInputOrderField.
KINDS = [("SecurityID", "600000", 5), ("SInfo", "中文", b"x"), ("Direction", "1", "12"),
         ("VolumeTotalOriginal", 7, 2 ** 31), ("LimitPrice", 1.5, "1.5")]


@pytest.mark.parametrize("member,value,refused", KINDS, ids=[k[0] for k in KINDS])
def test_member_properties_behave_as_the_plain_properties(member, value, refused):
    cls = ordergate.CVeloZephInputOrderField
    prop = vars(cls)[member]
    module = ordergate._ordergate
    assert isinstance(prop, property) and prop.__doc__  # the member's line, from its type
    assert prop.fget is getattr(module, f"{cls.__name__}_{member}_get")
    assert prop.fset is getattr(module, f"{cls.__name__}_{member}_set") and prop.fdel is None
    assert getattr(cls, member) is prop
    if sys.version_info >= (3, 13):
        assert prop.__name__ == member
    order = cls()
    twin = twin_of(cls, member, order.this)
    actions = [lambda o: getattr(o, member), lambda o: setattr(o, member, value),
               lambda o: getattr(o, member), lambda o: setattr(o, member, refused),
               lambda o: delattr(o, member), lambda o: getattr(o, member)]
    for action in actions:
        assert outcome(lambda: action(order)) == outcome(lambda: action(twin))
    getattr(module, "delete_" + cls.__name__)(order)  # freed: both raise ReferenceError alike
    for action in actions[:2]:
        mine, plain = outcome(lambda: action(order)), outcome(lambda: action(twin))
        assert mine[0] is ReferenceError and mine == plain


# How a property over one member's getter and another's setter comes to a
# class: made by the members' own property type, or a plain property that the
# class's registration looks at (named after either member).
MIXED = ["made by the member property type", "registered as SecurityID", "registered as InvestorID"]


@pytest.mark.parametrize("made", MIXED)
def test_a_property_over_two_members_getter_and_setter_writes_the_setters_member(made):
    cls = ordergate.CVeloZephInputOrderField
    module = ordergate._ordergate
    getter, setter = vars(cls)["SecurityID"].fget, vars(cls)["InvestorID"].fset
    name = made.split()[-1] if made.startswith("registered") else "Mixed"
    if made.startswith("registered"):
        mixed = type(cls.__name__, (ordergate._Structure,), {"__slots__": (), name: property(getter, setter)})
        try:
            module.CVeloZephInputOrderField_swigregister(mixed)
        finally:
            module.CVeloZephInputOrderField_swigregister(cls)
    else:
        made_property = type(vars(cls)["SecurityID"])(getter, setter)
        mixed = type(cls.__name__, (ordergate._Structure,), {"__slots__": (), name: made_property})
    order = cls()
    item = mixed.__new__(mixed)
    item.this = order.this
    setattr(item, name, "U1")
    assert (order.InvestorID, order.SecurityID) == ("U1", "")      # the setter's member
    order.SecurityID = "600000"
    assert getattr(item, name) == "600000"                          # read from the getter's


def test_freed_record_raises_reference_error_through_its_members():
    # A record whose structure is gone: every member kind raises as the module
    # functions do.
    record = quotegate.CVeloZephMarketDataField()
    qm = quotegate._quotegate
    qm.delete_CVeloZephMarketDataField(record.this)
    for member in ("SecurityID", "ExchangeID", "UpdateMillisec", "Volume", "LastPrice"):
        with pytest.raises(ReferenceError) as caught:
            getattr(record, member)
        with pytest.raises(ReferenceError) as flat:
            getattr(qm, f"CVeloZephMarketDataField_{member}_get")(record)
        assert str(caught.value) == str(flat.value)


def test_members_follow_this_wherever_the_class_finds_it():
    # The place of "this" may be learnt once per class, but a class changed
    # afterwards (here: "this" made a property, then taken away) is read anew.
    first, second = ordergate.CVeloZephInputOrderField(), ordergate.CVeloZephInputOrderField()
    first.VolumeTotalOriginal, second.VolumeTotalOriginal = 1, 2
    sub = type("Sub", (ordergate.CVeloZephInputOrderField,), {"__slots__": ()})
    item = sub.__new__(sub)
    item.this, other = first.this, second.this
    steps = [(lambda: None, 1),
             (lambda: setattr(sub, "this", property(lambda self: other)), 2),
             (lambda: delattr(sub, "this"), 1),
             (lambda: setattr(ordergate._Structure, "this", property(lambda self: other)), 2)]
    slot = vars(ordergate._Structure)["this"]
    try:
        for change, expected in steps:
            change()
            assert item.VolumeTotalOriginal == expected
            item.VolumeTotalOriginal = expected  # written where it was read
            assert ordergate._ordergate.CVeloZephInputOrderField_VolumeTotalOriginal_get(item) == expected
    finally:
        ordergate._Structure.this = slot
    assert item.VolumeTotalOriginal == 1


def test_this_of_another_class_is_not_read_from_a_look_alike():
    # The slot descriptor "this" of another class, put into a class whose own
    # slot stands at the same place and holds a real pointer object: Python
    # refuses to read "this" there, and so does the pointer rule, every time.
    order = ordergate.CVeloZephInputOrderField()
    holder = type("Holder", (), {"__slots__": ("this",)})
    decoy = type("Decoy", (), {"__slots__": ("first",), "this": vars(holder)["this"]})()
    decoy.first = order.this
    with pytest.raises(TypeError):
        decoy.this
    reads = [ordergate._ordergate.CVeloZephInputOrderField_VolumeTotalOriginal_get,
             vars(ordergate.CVeloZephInputOrderField)["VolumeTotalOriginal"].__get__]
    for read in reads * 2:
        with pytest.raises(TypeError, match="argument 1 of type"):
            read(decoy)


def test_registration_keeps_a_member_property_docstring():
    cls = ordergate.CVeloZephRspInfoField
    module = ordergate._ordergate
    plain = vars(cls)["ErrorMsg"]
    documented = type(cls.__name__, (ordergate._Structure,), {
        "__slots__": (), "ErrorMsg": property(plain.fget, plain.fset, doc="The error's text.")})
    try:
        module.CVeloZephRspInfoField_swigregister(documented)
    finally:
        module.CVeloZephRspInfoField_swigregister(cls)
    member = vars(documented)["ErrorMsg"]
    assert type(member) is type(plain) and member.__doc__ == "The error's text."
    info = documented.__new__(documented)
    info.this = cls().this
    info.ErrorMsg = "中文"
    assert info.ErrorMsg == "中文"


# ------------------------------------------------------------------ the values a proxy keeps

GIVEN_VALUES = ordergate._ordergate._classes["given_values"]
LIMIT_PRICE_SET = ordergate._ordergate.CVeloZephInputOrderField_LimitPrice_set


class Price(float):
    """A price the structure's proxy keeps as given (not a plain float)."""


class Releasing(Price):
    """A kept price whose release runs `release()`."""

    def __del__(self):
        self.release()


class Text(str):
    """A text the structure's proxy keeps as given (not a plain str)."""


class Marker:
    """Lives as long as the kept value that holds it."""


# (member of CVeloZephInputOrderField, value, whether the proxy keeps it as
# given): kept are the values the bytes do not tell, among them a text cut at
# a NUL or converted, a zero, a subclass of a plain type.
KEPT_OR_NOT = [
    ("SecurityID", "600000", False), ("SecurityID", "x" * 30, False), ("SecurityID", "60\x000000", True),
    ("SecurityID", "\x00", True), ("SecurityID", "", True), ("SecurityID", None, True),
    ("SInfo", "中文", True), ("SecurityID", Text("600000"), True),
    ("Direction", "1", False), ("Direction", "\x00", True), ("Direction", 49, True),
    ("VolumeTotalOriginal", 7, False), ("VolumeTotalOriginal", 0, True), ("VolumeTotalOriginal", True, True),
    ("LimitPrice", 1.5, False), ("LimitPrice", 7, False), ("LimitPrice", 0.0, True), ("LimitPrice", Price(1.5), True),
]


PLAIN = {"SecurityID": "A", "SInfo": "A", "Direction": "1", "VolumeTotalOriginal": 1, "LimitPrice": 1}


@pytest.mark.parametrize("member, value, kept", KEPT_OR_NOT, ids=[f"{m}={v!r}" for m, v, _ in KEPT_OR_NOT])
def test_a_proxy_keeps_as_given_only_what_the_bytes_do_not_tell(member, value, kept):
    order = ordergate.CVeloZephInputOrderField()
    order.InvestorID = Text("kept")     # a proxy that keeps a value already, and one that keeps none
    for structure in (order, ordergate.CVeloZephInputOrderField()):
        setattr(structure, member, value)
        assert ((GIVEN_VALUES(structure) or {}).get(member, ...) is value) == kept
        setattr(structure, member, PLAIN[member])   # a plain value drops it
        assert member not in (GIVEN_VALUES(structure) or {})
    assert GIVEN_VALUES(order) == {"InvestorID": "kept"}


# How the kept value is replaced: through the member, or the module's setter;
# by a value the proxy keeps in its place (a zero, another Price) or by a
# plain one, which drops what was kept.
REPLACEMENTS = {
    "a kept zero": lambda order: setattr(order, "LimitPrice", 0.0),
    "another kept price": lambda order: setattr(order, "LimitPrice", Price(2.5)),
    "a plain price": lambda order: setattr(order, "LimitPrice", 2.5),
    "a kept zero through the module's setter": lambda order: LIMIT_PRICE_SET(order, 0.0),
}


@pytest.mark.parametrize("replace", REPLACEMENTS.values(), ids=list(REPLACEMENTS))
def test_a_kept_value_whose_release_frees_the_structures_proxy_is_replaced_safely(replace):
    # The release takes "this" away, the last reference to the proxy: the
    # setter writes nothing to the proxy after it (the sanitizer trees see
    # any such write).
    order = ordergate.CVeloZephInputOrderField()
    order.LimitPrice = kept = Releasing(10.5)
    kept.release = lambda: delattr(order, "this")
    del kept
    replace(order)
    assert not hasattr(order, "this")
    fresh = ordergate.CVeloZephInputOrderField()
    fresh.LimitPrice = Price(1.5)
    assert fresh.LimitPrice == 1.5 and GIVEN_VALUES(fresh) == {"LimitPrice": 1.5}


def structure_and_its_proxy(companion):
    info = companion.CVeloZephRspInfoField()
    return info, info.this


def chained_proxy(companion):
    # A proxy chained behind the structure's own keeps the value.
    info = companion.CVeloZephRspInfoField()
    behind = getattr(companion, "_" + companion.__name__).new_CVeloZephRspInfoField()
    info.this.append(behind)
    return info, behind


# Where the value that leads back to its structure is kept.
KEEPERS = {"the structure's proxy": structure_and_its_proxy, "a proxy chained behind": chained_proxy}


@pytest.mark.parametrize("companion", COMPANIONS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("keeper", KEEPERS.values(), ids=list(KEEPERS))
def test_a_kept_value_that_leads_back_to_its_structure_is_collected(companion, keeper):
    module = getattr(companion, "_" + companion.__name__)
    gone = []
    for _ in range(3):
        info, proxy = keeper(companion)
        text = Text("no such order")
        text.structure, text.marker = info, Marker()   # the cycle: structure, proxy, kept value
        module.CVeloZephRspInfoField_ErrorMsg_set(proxy, text)
        gone.append(weakref.ref(text.marker))
        del info, proxy, text
    # One that is still reached keeps its value through a collection.
    held = companion.CVeloZephRspInfoField()
    held.ErrorMsg = Text("kept")
    gc.collect()
    assert [ref() for ref in gone] == [None] * 3
    assert module._classes["given_values"](held) == {"ErrorMsg": "kept"}
