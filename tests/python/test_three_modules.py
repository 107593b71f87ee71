"""Jobs the three modules share, done alike by each: Join where no API thread
was started, Join that waits for Release, a released API object refused
(also where a later object took its address), disown and delete of None, the
weak references of deleted callback objects, and a name server's answer that
gives no front the module can use."""
import gc
import queue
import sys
import threading
import weakref

import pytest

import depthgate as dg
import ordergate as og
import quotegate as qg
from front.server import ZephFront
from gatecheck import Recording, release_quietly, start_join
from waiting import GUARD



CALLBACK_CLASSES = {"ordergate": og.CVeloZephTraderSpi, "quotegate": qg.CVeloZephXMdSpi,
                    "depthgate": dg.CVeloZephLev2MdSpi}


def order_entry(flow_dir):
    return og.CVeloZephTraderApi.CreateZephTraderApi(str(flow_dir) + "/"), CALLBACK_CLASSES["ordergate"]


def level1(flow_dir):
    return qg.CVeloZephXMdApi.CreateZephXMdApi(), CALLBACK_CLASSES["quotegate"]


def level2(flow_dir):
    return dg.CVeloZephLev2MdApi.CreateZephLev2MdApi(), CALLBACK_CLASSES["depthgate"]


MODULES = {"ordergate": order_entry, "quotegate": level1, "depthgate": level2}
# How many objects a test makes to find one at an address freed before, and
# how many callback objects a count of leaks makes.
REUSE_TRIES = 20
CALLBACK_OBJECTS = 200


@pytest.fixture
def make(tmp_path):
    """make(module) -> (api, callback object recording OnFrontConnected);
    every API made is released at the end, which also ends a hanging Join."""
    made = []

    def make_one(module):
        api, spi_class = MODULES[module](tmp_path)

        class Spi(Recording, spi_class):
            def OnFrontConnected(self):
                self.record("OnFrontConnected")

        spi = Spi()
        api.RegisterSpi(spi)
        made.append((api, spi))
        return api, spi

    yield make_one
    for api, _ in made:
        release_quietly(api)


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("init", [False, True], ids=["before Init", "after an Init that started nothing"])
def test_join_without_an_api_thread_returns_at_once(make, module, init):
    api, _ = make(module)
    if init:
        api.Init()  # nothing registered: nothing to start
    joined = queue.Queue()
    threading.Thread(target=lambda: joined.put(api.Join()), daemon=True).start()
    assert joined.get(timeout=GUARD) == 0


@pytest.mark.parametrize("module", MODULES)
def test_join_after_init_waits_until_release(make, module):
    with ZephFront("front") as front:
        api, spi = make(module)
        api.RegisterFront(f"tcp://127.0.0.1:{front.port}")
        api.Init()
        spi.next("OnFrontConnected", timeout=GUARD)
        joiner, joined = start_join(api)
        joiner.join(0.5)  # a pause on purpose: a Join that must not return before Release
        assert joiner.is_alive(), f"Join returned {joined.get(timeout=0)} before Release"
        api.Release()
        assert joined.get(timeout=GUARD) == 0


@pytest.mark.parametrize("module", MODULES)
def test_a_released_object_is_refused_and_drives_no_later_object(tmp_path, module):
    released, _ = MODULES[module](tmp_path)
    address = int(released.this)
    released.Release()
    # A later object mostly takes the freed one's address (not under
    # AddressSanitizer, which holds freed memory back).
    later = []
    while len(later) < REUSE_TRIES and address not in [int(api.this) for api in later]:
        later.append(MODULES[module](tmp_path)[0])
    for call in (released.Join, lambda: released.RegisterFront("tcp://127.0.0.1:1"), released.Release):
        with pytest.raises(ReferenceError, match="the API object was released"):
            call()
    for api in later:
        api.Release()  # none was released through the old object


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("function", ["disown", "delete"])
def test_disown_and_delete_of_none_do_nothing(module, function):
    native = sys.modules["_" + module]
    assert getattr(native, f"{function}_{CALLBACK_CLASSES[module].__name__}")(None) is None


def weak_references():
    gc.collect()
    return sum(type(o) is weakref.ref for o in gc.get_objects())


@pytest.mark.parametrize("module", MODULES)
def test_deleted_callback_objects_leave_no_weak_reference(module):
    Sub = type("Sub", (CALLBACK_CLASSES[module],), {})
    # Deleted while the Python object lives: the native object watched it.
    subs = [Sub() for _ in range(CALLBACK_OBJECTS)]
    watched = sum(weakref.getweakrefcount(sub) for sub in subs)
    for sub in subs:
        sub.__swig_destroy__(sub)
    assert watched == CALLBACK_OBJECTS
    assert [weakref.getweakrefcount(sub) for sub in subs] == [0] * CALLBACK_OBJECTS
    # Dropped: the native object goes with the Python object, and its weak
    # reference with it.
    before = weak_references()
    for _ in range(CALLBACK_OBJECTS):
        Sub()
    assert weak_references() - before < CALLBACK_OBJECTS // 2


def long_address(port):
    # A well-formed address, longer than a front list's entry of 31 characters.
    return f"tcp://127.0.0.1:{port}/" + "x" * 20


# (module, the unusable answer: kind and text, the usable answer) for a front on `port`.
UNUSABLE_ANSWERS = [
    ("ordergate", lambda port: ("address", long_address(port)), lambda port: ("address", f"tcp://127.0.0.1:{port}")),
    ("quotegate", lambda port: ("address", long_address(port)), lambda port: ("address", f"tcp://127.0.0.1:{port}")),
    ("depthgate", lambda port: ("lev2_fronts", ""), lambda port: ("lev2_fronts", f"127.0.0.1:{port}")),
    ("depthgate", lambda port: ("lev2_fronts", "127.0.0.1:0"), lambda port: ("lev2_fronts", f"127.0.0.1:{port}")),
]


@pytest.mark.parametrize("module, unusable, usable", UNUSABLE_ANSWERS,
                         ids=["ordergate", "quotegate", "depthgate no entry", "depthgate port 0"])
def test_an_answer_without_a_usable_front_is_asked_again(make, module, unusable, usable):
    with ZephFront("nameserver", ns_answer="silent") as names, ZephFront("front") as front:
        api, spi = make(module)
        api.RegisterNameServer(f"tcp://127.0.0.1:{names.port}")
        api.Init()
        first = names.wait_connection(0, timeout=GUARD)
        first.wait_login(timeout=GUARD)
        first.send_ns_answer(*unusable(front.port))
        # The module drops that answer and asks again; the next answer gives the front.
        again = names.wait_connection(1, timeout=GUARD)
        again.wait_login(timeout=GUARD)
        again.send_ns_answer(*usable(front.port))
        spi.next("OnFrontConnected", timeout=GUARD)
        front.wait_connection(0, timeout=GUARD)


@pytest.mark.parametrize("module", [og, qg, dg], ids=lambda m: m.__name__)
def test_the_class_table_groups_every_code_under_its_type(module):
    """Each code constant stands once in the class table, under the typedef
    that takes it, with the module's own value; each member's declared type is
    listed beside its kind, and a member of a coded type is one character."""
    native = sys.modules["_" + module.__name__]
    table = native._classes
    place = getattr(module, "cvar", module)
    coded = [row for _, rows in table["code_types"].values() for row in rows]
    names = [name for name, _ in coded]
    assert len(names) == len(set(names))
    assert sorted(names) == sorted(n for n in dir(place) if n.startswith("VELO_ZEPH_"))
    assert [code for _, code in coded] == [getattr(place, name) for name in names]
    for structure, members in table["structures"]:
        types, kinds = table["member_types"][structure], table["member_kinds"][structure]
        assert len(types) == len(members) == len(kinds)
        assert all(k == "char" for t, k in zip(types, kinds) if t in table["code_types"]), structure
    used = {t for types in table["member_types"].values() for t in types}
    assert len(set(table["code_types"]) & used) >= len(table["code_types"]) - 1
