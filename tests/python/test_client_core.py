"""The client's core without a front: records and code sets made from the
class tables of the three modules, the names of the generated requests, and
the streams' policies with their batched wake-ups (a consumer asleep on a
stream again and again is woken each time), in the blocking and the asyncio
form."""
import asyncio
import collections
import importlib
import inspect
import itertools
import operator
import pathlib
import pickle
import pydoc
import queue
import random
import re
import signal
import threading
import time
import weakref

import pytest

import _ordergate
import _quotegate
import depthgate
import ordergate
import quotegate
import waiting
from clientforms import form  # noqa: F401  (the fixture)
from zephgate import client, locks, records
from zephgate.streams import BlockingInLoopError, Stream, StreamClosed
from zephgate.depth import Depth
from zephgate.quotes import ExchangeID, Quotes
from zephgate.trader import Direction, MarketStatus, MarketStatusCode, Order, OrderStatus, Trader

WAIT = waiting.GUARD


@pytest.mark.parametrize("module", [ordergate, quotegate, depthgate], ids=lambda m: m.__name__)
def test_every_structure_and_code_set_of_a_module_is_made(module):
    kinds = records.RecordKinds(module)
    table = kinds.table
    namespace = {"__name__": "made"}
    names = records.publish(kinds, namespace)
    assert len(names) == len(set(names)) == len(table["structures"]) + len(table["code_types"])
    for structure, members in table["structures"]:
        assert namespace[records.record_name(structure)]._fields == members
    for typedef, (_, constants) in table["code_types"].items():
        codes = kinds.codes[kinds.code_set_of(typedef)]
        # Every code of the typedef is a member whose value is the code.
        assert {member.value for member in codes} == {code for _, code in constants}


def test_a_copy_reads_coded_members_as_their_enumeration_or_the_raw_code():
    lent = ordergate.CVeloZephOrderField()
    lent.OrderStatus, lent.Direction, lent.OrderSysID, lent.VolumeTraded = "4", "z", "00000007", 300
    order = Trader.kinds.copier("CVeloZephOrderField")(lent)
    assert isinstance(order, Order)
    assert order.OrderStatus is OrderStatus.AllTraded and order.OrderStatus == "4"
    # str() and format() are the wire code, as a StrEnum's (what a pandas
    # column or a csv writer holds); the name is for a person.
    status = order.OrderStatus
    assert (str(status), f"{status}", f"{status:>3}", "%s" % status) == ("4", "4", "  4", "4")
    assert (status.name, repr(status)) == ("AllTraded", "<OrderStatus.AllTraded: '4'>")
    assert order.Direction == "z" and not isinstance(order.Direction, Direction)  # no such code
    assert (order.OrderSysID, order.VolumeTraded) == ("00000007", 300)
    lent.OrderStatus = "6"
    assert order.OrderStatus is OrderStatus.AllTraded  # a copy, not a view
    with pytest.raises(AttributeError):
        order.OrderStatus = OrderStatus.Rejected  # immutable


@pytest.mark.parametrize("value, expected", [(b"1", "SSE"), (b"9", "9"), (b"\0", "\0")])
def test_a_dictionary_with_one_byte_codes_reads_as_the_same_enumerations(value, expected):
    kinds = records.RecordKinds(depthgate)
    structure = next(s for s, members in kinds.table["structures"]
                     if "ExchangeID" in members and "SecurityID" in members)
    members = kinds.members[structure]
    values = {member: (b"x" if kind == "char" else "" if kind == "text" else 0)
              for member, kind in zip(members, kinds.kinds[structure])}
    values.update(ExchangeID=value, SecurityID="600000")
    record = kinds.dict_reader(structure)(values)
    exchange = record.ExchangeID
    assert (getattr(exchange, "name", exchange), record.SecurityID) == (expected, "600000")
    assert all(not isinstance(getattr(record, m), bytes) for m in members)  # no bytes left


def test_a_code_set_named_like_a_record_takes_a_suffix():
    assert MarketStatus._fields == ("MarketID", "MarketStatus")
    assert MarketStatusCode.Continous == "1"


def test_a_code_set_of_the_same_name_and_codes_is_one_class_for_every_session():
    # Level 1's ExchangeID has Beijing, level 2's has not: each its own.
    sets = [SESSIONS[module].kinds.codes for module in (ordergate, quotegate, depthgate)]
    for one, other in itertools.combinations(sets, 2):
        for name in one.keys() & other.keys():
            same = [(m.name, m.value) for m in one[name]] == [(m.name, m.value) for m in other[name]]
            assert (one[name] is other[name]) == same, name
    assert any(one[name] is other[name] for one, other in itertools.combinations(sets, 2) for name in one)
    # Made again from a table, it is still the one class, and pickles as it.
    again = records.RecordKinds(quotegate).codes
    assert all(again[name] is sets[1][name] for name in again)
    member = next(iter(sets[2]["AuthMode"]))
    assert pickle.loads(pickle.dumps(member)) is member


@pytest.mark.parametrize("operation, method", [
    ("ReqQryOrder", "query_order"), ("ReqOrderInsert", "order_insert"),
    ("ReqQryIPOInfo", "query_ipo_info"), ("ReqInquiryJZFund", "inquiry_jz_fund"),
    ("SubscribeMarketData", "subscribe_market_data"), ("ReqGetConnectionInfo", "get_connection_info")])
def test_request_names(operation, method):
    assert client.python_name(operation) == method


def test_every_request_of_order_entry_has_both_forms():
    operations = {op.name: op for op in Trader.__operations__}
    api = _ordergate._classes["api"][0]
    requests = [name[len(api) + 1:] for name, (result, arguments, _) in _ordergate._classes["signatures"].items()
                if name.startswith(api + "_") and result == "int" and arguments[-1:] == ("int",)]
    assert sorted(operations) == sorted(requests)
    for op in operations.values():
        assert callable(getattr(Trader, op.method)) and inspect.iscoroutinefunction(
            getattr(Trader, op.method + "_async"))
    assert operations["ReqQryOrder"].many and not operations["ReqOrderInsert"].many


# ------------------------------------------------------------------ streams

def take_all(stream, form, count):
    return [form.next(stream) for _ in range(count)]


# (policy, settings, records put, what the consumer takes, replaced, dropped)
POLICIES = [
    ("every", {}, [("a", 1), ("b", 1), ("a", 2)], [("a", 1), ("b", 1), ("a", 2)], 0, 0),
    ("latest", {"key": operator.itemgetter(0)},
     [("a", 1), ("b", 1), ("a", 2), ("a", 3), ("c", 1)], [("a", 3), ("b", 1), ("c", 1)], 2, 0),
    ("bounded", {"maxsize": 2}, [("a", 1), ("b", 1), ("a", 2), ("c", 1)], [("a", 2), ("c", 1)], 0, 2),
]


@pytest.mark.parametrize("policy, settings, put, taken, replaced, dropped", POLICIES,
                         ids=[row[0] for row in POLICIES])
def test_a_slow_consumer_of_a_stream(form, policy, settings, put, taken, replaced, dropped):
    stream = Stream("quotes", policy, **settings)
    for record in put:
        stream.put(record)
    assert take_all(stream, form, len(taken)) == taken
    assert (stream.replaced, stream.dropped, len(stream)) == (replaced, dropped, 0)
    stream.put(("d", 1))  # after a batch, the next record comes alone
    assert take_all(stream, form, 1) == [("d", 1)]


# (policy, settings, records put before the first take, put after it, what
# follows the first record taken, replaced, dropped): what the reader has not
# taken yet is held to the policy, whatever it took before.
AFTER_A_TAKE = [
    ("latest", {"key": operator.itemgetter(0)}, [("a", 1), ("b", 1)], [("b", 2), ("c", 1), ("b", 3)],
     [("b", 3), ("c", 1)], 2, 0),
    ("bounded", {"maxsize": 3}, [1, 2, 3, 4], [5, 6, 7], [5, 6, 7], 0, 3),
]


@pytest.mark.parametrize("policy, settings, before, after, rest, replaced, dropped", AFTER_A_TAKE,
                         ids=[row[0] for row in AFTER_A_TAKE])
def test_a_reader_that_has_taken_some_never_gets_a_superseded_or_surplus_record(
        form, policy, settings, before, after, rest, replaced, dropped):
    stream = Stream("quotes", policy, **settings)
    for record in before:
        stream.put(record)
    first = form.next(stream)
    for record in after:
        stream.put(record)
        assert len(stream) <= settings.get("maxsize", len(before) + len(after))
    assert [first] + take_all(stream, form, len(rest)) == [before[0 if policy == "latest" else 1]] + rest
    assert (stream.replaced, stream.dropped, len(stream)) == (replaced, dropped, 0)


class _Model:
    """The streams' policies as plain Python: what the native queue must do."""

    def __init__(self, policy, maxsize, key):
        self.policy, self.maxsize, self.key = policy, maxsize, key
        self.records, self.latest, self.replaced, self.dropped = collections.deque(), {}, 0, 0

    def put(self, record):
        if self.policy == "latest":
            key = self.key(record)
            if key in self.latest:
                self.replaced += 1
            else:
                self.records.append(key)
            self.latest[key] = record
            return
        if self.policy == "bounded" and len(self.records) == self.maxsize:
            self.records.popleft()
            self.dropped += 1
        self.records.append(record)

    def take(self):
        if not self.records:
            return None
        first = self.records.popleft()
        return self.latest.pop(first) if self.policy == "latest" else first

    def drain(self):
        taken = []
        while self.records:
            taken.append(self.take())
        return taken


@pytest.mark.parametrize("module", [_quotegate, _ordergate], ids=lambda m: m.__name__)
@pytest.mark.parametrize("policy, maxsize", [("every", 0), ("latest", 0), ("bounded", 1), ("bounded", 4)])
def test_the_native_queue_holds_to_each_policy_as_plain_python_does(module, policy, maxsize):
    # A random run of puts, takes and drains (codes as the records' keys, a
    # tuple key with a code-set member among them), the queue beside the model.
    empty, rng = object(), random.Random(7)
    key = operator.itemgetter(0, 1)
    calls = []
    made = module._classes["record_queue"](policy, maxsize, key, lambda: calls.append("wake"),
                                           lambda: calls.append("report"), empty)
    model = _Model(policy, maxsize, key)
    for step in range(600):
        action = rng.random()
        if action < 0.6:
            record = (rng.choice([ExchangeID.SSE, "1", "2"]), rng.choice("abcde"), step)
            made.put(record)
            model.put(record)
        elif action < 0.95:
            taken = made.take()
            assert (None if taken is empty else taken) == model.take()
        else:
            assert made.drain() == model.drain()
        assert (len(made), made.replaced, made.dropped) == (len(model.records), model.replaced, model.dropped)
    assert made.losses == model.replaced + model.dropped
    assert calls == ["report"] * made.losses   # report_at stays 1: no stream moves it on


def test_a_sleeper_laid_down_is_woken_once_for_a_batch_and_a_closed_queue_keeps_nothing():
    empty, token = object(), threading.Lock()
    made = _quotegate._classes["record_queue"]("every", 0, None, lambda futures: None, lambda: None, empty)
    token.acquire()
    assert made.lay(token) and made.sleeping == 1
    for n in range(3):
        made.put(n)    # the first put releases the token; a second release would raise
    assert not token.locked() and made.wakeups == 1 and made.sleeping == 0
    assert not made.lay(threading.Lock())    # a record waits now
    made.close()
    made.put(9)
    assert made.drain() == [0, 1, 2] and made.take() is empty


@pytest.mark.parametrize("way", ["blocking", "async"])
def test_records_that_are_tuples_reach_both_iterators_whole(way):
    stream = Stream("quotes", "bounded", maxsize=10)
    records = [("600000", 1), (), ("600036",)]
    for record in records:
        stream.put(record)
    stream.close()

    async def iterate():
        return [record async for record in stream]
    assert (list(stream) if way == "blocking" else asyncio.run(iterate())) == records


class _SlowKey:
    """A key whose hash and comparison run Python code (and let other threads in)."""

    def __init__(self, code):
        self.code = code

    def __hash__(self):
        time.sleep(0)
        return hash(self.code)

    def __eq__(self, other):
        time.sleep(0)
        return self.code == other.code


def test_a_newest_per_key_stream_fed_and_read_on_several_threads_loses_and_repeats_nothing():
    # Three producers put numbered records of five keys; two readers take them.
    # What each key's reader gets of one producer comes in order, and every
    # record is taken or counted replaced.
    stream = Stream("quotes", "latest", key=lambda record: _SlowKey(record[1]))
    producers, per_producer = 3, 200
    by_reader, done = [[], []], threading.Event()

    def produce(p):
        for n in range(per_producer):
            stream.put((p, n % 5, n))

    def read(taken):
        while True:
            try:
                taken.append(stream.get(0.05))
            except TimeoutError:
                if done.is_set():
                    return
    threads = [threading.Thread(target=produce, args=(p,)) for p in range(producers)]
    readers = [threading.Thread(target=read, args=(taken,)) for taken in by_reader]
    for thread in threads + readers:
        thread.start()
    for thread in threads:
        waiting.join(thread, "a producer")
    done.set()
    for thread in readers:
        waiting.join(thread, "a reader")
    taken = by_reader[0] + by_reader[1]
    assert len(taken) + stream.replaced == producers * per_producer and len(stream) == 0
    assert len(set(taken)) == len(taken)
    for p, k, mine in itertools.product(range(producers), range(5), by_reader):
        got = [n for q, key, n in mine if (q, key) == (p, k)]
        assert got == sorted(got)


def test_help_on_a_subscription_shows_its_counts_and_codes():
    from zephgate.market import Subscription
    text = pydoc.render_doc(Subscription, renderer=pydoc.plaintext)
    for shown in ("replaced\n", "dropped\n", "`codes`", "`exchange`"):
        assert shown in text, shown


@pytest.mark.parametrize("timeout", [float("nan"), -1, -0.001])
def test_a_time_out_that_is_nan_or_negative_is_refused(form, timeout):
    stream = Stream("returns")
    stream.put(1)
    with pytest.raises(ValueError, match="time-out"):
        form.next(stream, timeout)


@pytest.mark.parametrize("policy, settings", [("every", {}), ("bounded", {"maxsize": 5}),
                                              ("latest", {"key": lambda record: record})])
def test_what_is_drained_after_a_get_follows_what_was_read(policy, settings):
    stream = Stream("returns", policy, **settings)
    for record in (1, 2, 3):
        stream.put(record)
    assert stream.get(WAIT) == 1
    stream.put(4)
    assert stream.drain() == [2, 3, 4] and stream.drain() == []


@pytest.mark.parametrize("error", [None, ConnectionError("lost")])
def test_a_closed_stream_gives_what_came_then_ends(form, error):
    stream = Stream("returns")
    stream.put(1)
    stream.put(2)
    stream.close(error)
    stream.put(3)  # after the close: not kept

    async def iterate():
        return [record async for record in stream]
    if error is None:
        assert (list(stream) if form.name == "blocking" else form.run(iterate())) == [1, 2]
        with pytest.raises(StreamClosed):
            take_all(stream, form, 1)
    else:
        assert take_all(stream, form, 2) == [1, 2]
        with pytest.raises(ConnectionError, match="lost"):
            take_all(stream, form, 1)


def test_two_consumers_asleep_are_woken_by_two_records():
    # Each consumer takes one record and holds on to its thread after it: the
    # second record reaches the second consumer only if its put wakes it.
    stream = Stream("returns")
    taken, release = queue.Queue(), threading.Event()

    def consume():
        taken.put(stream.get(WAIT))
        release.wait(WAIT)
    consumers = [threading.Thread(target=consume) for _ in range(2)]
    for consumer in consumers:
        consumer.start()
    try:
        waiting.wait_until(lambda: stream.sleeping == 2, "two consumers asleep")
        stream.put(1)
        stream.put(2)
        assert sorted(waiting.get(taken, "a record, put while both slept", WAIT / 3) for _ in range(2)) == [1, 2]
    finally:
        release.set()
        stream.close()
    for consumer in consumers:
        waiting.join(consumer, "a consumer's end")


async def _async_get(stream, took):
    for _ in range(ROUNDS):
        took(await stream.get_async(WAIT))


async def _async_for(stream, took):
    async for record in stream:
        took(record)


ROUNDS = 3
# Each consumer takes ROUNDS records, sleeping on the empty stream before
# each; the gets wait up to the hang guard.
CONSUMERS = {
    "get": lambda stream, took: [took(stream.get(WAIT)) for _ in range(ROUNDS)],
    "iteration": lambda stream, took: [took(record) for record in stream],
    "get_async": lambda stream, took: asyncio.run(_async_get(stream, took)),
    "async for": lambda stream, took: asyncio.run(_async_for(stream, took)),
}


@pytest.mark.parametrize("consumer", CONSUMERS.values(), ids=CONSUMERS.keys())
def test_a_consumer_asleep_on_a_stream_again_and_again_is_woken_each_time(consumer):
    stream = Stream("returns")
    taken = queue.Queue()
    thread = threading.Thread(target=consumer, args=(stream, taken.put), daemon=True)
    thread.start()
    try:
        for n in range(ROUNDS):
            # On purpose: the consumer is back asleep on the empty stream
            # before the put, each round (the case under test).
            time.sleep(0.05)
            stream.put(n)
            # A wake-up that is lost leaves the record to the end of the get's
            # time-out (or of the stream): it fails here instead, long before.
            assert waiting.get(taken, "record %d, put while the consumer slept" % n, WAIT / 3) == n
    finally:
        stream.close()
    waiting.join(thread, "the consumer's end")


def test_records_reach_the_event_loop_in_one_wake_up_per_batch():
    stream = Stream("quotes", "latest", key=operator.itemgetter(0))

    async def main():
        consumer = asyncio.ensure_future(stream.get_async(WAIT))
        await asyncio.sleep(0)  # the consumer now sleeps on the empty stream
        producer = threading.Thread(target=lambda: [stream.put((n % 10, n)) for n in range(1000)])
        producer.start()
        # The loop's thread is held until the producer is through, as a busy
        # program's would be while the feed goes on.
        waiting.join(producer, "the producer")
        first = await consumer
        rest = [await stream.get_async(WAIT) for _ in range(9)]
        return [first] + rest
    taken = asyncio.run(main())
    # One wake-up for a thousand records put while the consumer slept, and
    # the newest record of each key.
    assert stream.wakeups == 1
    assert sorted(taken) == [(n, 990 + n) for n in range(10)] and stream.replaced == 990


def test_a_lingering_consumer_takes_what_comes_meanwhile_without_a_wake_up(form):
    stream = Stream("quotes", "every", linger=1.0)
    stream.put(0)
    assert form.next(stream) == 0   # the stream is empty now: the next get lingers
    producer = threading.Timer(0.05, lambda: [stream.put(n) for n in (1, 2, 3)])
    producer.start()
    assert take_all(stream, form, 3) == [1, 2, 3]
    waiting.join(producer, "the producer")
    assert stream.wakeups == 0       # put while the consumer lingered, taken as one batch


def test_a_time_out_and_a_blocking_get_in_a_running_loop():
    stream = Stream("returns")
    with pytest.raises(TimeoutError):
        stream.get(0.01)

    async def inside():
        with pytest.raises(BlockingInLoopError, match="get_async"):
            stream.get(0.01)
        with pytest.raises(TimeoutError):
            await stream.get_async(0.01)
        stream.put(5)
        return await stream.get_async(0.01)
    assert asyncio.run(inside()) == 5


# ------------------------------------------------------------------ callbacks by shape

def callbacks_of(session):
    """The session's callback object, as the API would call it (no front)."""
    made = type(session)._callbacks_class or client._callback_class(type(session))
    type(session)._callbacks_class = made
    spi = made()
    spi._session = weakref.ref(session)   # (as the session gives it: weakly)
    return spi


def info(code=0, text=""):
    made = ordergate.CVeloZephRspInfoField()
    made.ErrorID, made.ErrorMsg = code, text
    return made


def order_field(sys_id):
    made = ordergate.CVeloZephOrderField()
    made.OrderSysID, made.OrderStatus = sys_id, "2"
    return made


# (callback and its arguments, what the session's request 7 gets, where a record goes)
SHAPES = [
    ("OnRtnOrder", lambda: (order_field("1"),), None, ("order_returns", "1")),
    ("OnRtnTransferFund", lambda: (ordergate.CVeloZephTransferFundField(),), None, ("other_pushes", None)),
    ("OnRspQryOrder", lambda: (order_field("1"), info(), 7, True), ["1"], None),
    ("OnRspQryOrder", lambda: (None, info(), 7, True), [], None),
    ("OnRspQryOrder", lambda: (order_field("1"), info(), 8, True), "waiting", None),  # none of ours
    ("OnRspError", lambda: (info(12, "no such thing"), 7, True), (12, "no such thing"), None),
    ("OnRspOrderAction", lambda: (ordergate.CVeloZephInputOrderActionField(), info(5, "late"), 7),
     (5, "late"), None),
]


@pytest.mark.parametrize("callback, arguments, answer, pushed", SHAPES, ids=[row[0] for row in SHAPES])
def test_each_callback_reaches_the_session_by_its_shape(callback, arguments, answer, pushed):
    trader = Trader("tcp://127.0.0.1:1", user="user01")
    call = client.Call("query_order", 7, many=True)
    trader._expect(7, call)
    getattr(callbacks_of(trader), callback)(*arguments())
    if answer == "waiting":
        assert not call.done and trader._pending == {7: call}
    elif isinstance(answer, tuple):
        with pytest.raises(client.RequestError) as error:
            call.wait(0)
        assert (error.value.code, error.value.text, error.value.request_id) == answer + (7,)
    elif answer is not None:
        assert [row.OrderSysID for row in call.wait(0)] == answer and trader._pending == {}
    if pushed is not None:
        stream, sys_id = pushed
        record = getattr(trader, stream).get(0)
        if stream == "other_pushes":
            assert record[0] == callback and type(record[1]).__name__ == "TransferFund"
        else:
            assert record.OrderSysID == sys_id and trader.order(sys_id).status == OrderStatus.Accepted


# ------------------------------------------------------------------ records made natively

SESSIONS = {ordergate: Trader, quotegate: Quotes, depthgate: Depth}   # their published records
# How a structure is filled: every text full-length ASCII, every text in Chinese
# (GB2312 on the native side), or every code one outside its set.
FILLS = ["ascii", "chinese", "raw codes"]


def text_room(made, member):
    """How many bytes of UTF-8 a text member's setter takes (its size less the
    ending NUL): the longest ASCII text it accepts."""
    low, high = 0, 1024
    while low < high:
        middle = (low + high + 1) // 2
        try:
            setattr(made, member, "x" * middle)
            low = middle
        except TypeError:
            high = middle - 1
    return low


def filled(module, kinds, structure, fill):
    """A new structure of the module with every member set, and the values set
    (texts as str, codes as one-character str)."""
    made = getattr(module, structure)()
    values = {}
    for index, (member, kind, declared) in enumerate(zip(kinds.members[structure], kinds.kinds[structure],
                                                         kinds.types[structure])):
        if kind == "text":
            room = text_room(made, member)
            # As long as the setter takes (UTF-8: three bytes a Chinese character).
            value = "中文"[index % 2] * (room // 3) + "x" * (room % 3) if fill == "chinese" else \
                chr(ord("a") + index % 26) * room
        elif kind == "char":
            codes = kinds.table["code_types"].get(declared, (None, ()))[1]
            value = "z" if fill == "raw codes" or not codes else codes[index % len(codes)][1]
        elif kind == "double":
            value = 0.0 if index % 3 == 0 else index + 0.25
        else:
            value = -index if kind in ("short", "int") else (1 << 40) + index
        setattr(made, member, value)
        values[member] = value
    return made, values


def module_dictionary(kinds, structure, values):
    """The dictionary the level-2 module hands its callbacks for these values:
    texts decoded, one-byte codes as bytes."""
    return {member: value.encode("latin-1") if kind == "char" else value
            for (member, value), kind in zip(values.items(), kinds.kinds[structure])}


@pytest.mark.parametrize("module", list(SESSIONS), ids=lambda m: m.__name__)
@pytest.mark.parametrize("fill", FILLS)
def test_a_record_made_natively_is_the_record_made_the_old_way(module, fill):
    kinds = SESSIONS[module].kinds
    for structure in kinds.structures():
        native = kinds.native(structure)
        made, values = filled(module, kinds, structure, fill)
        if kinds.as_dict:   # level 2: the old way read the module's dictionary
            old = kinds.dict_reader(structure)(module_dictionary(kinds, structure, values))
        else:               # the others: a lent structure's members, one by one
            old = kinds.attribute_reader(structure)(made)
        record = native(made)
        assert type(record) is type(old) is kinds.record(structure)
        assert record == old, structure
        # Each value the same object kind: a code set's member itself, or the raw code.
        assert [type(value) for value in record] == [type(value) for value in old], structure
        assert all(a is b for a, b in zip(record, old) if isinstance(b, records.CodeSet)), structure
        if fill == "ascii":
            assert pickle.loads(pickle.dumps(record)) == record and hash(record) == hash(old)


def test_a_record_stands_once_its_structure_is_freed():
    kinds = Quotes.kinds
    native = kinds.native("CVeloZephMarketDataField")
    made, _ = filled(quotegate, kinds, "CVeloZephMarketDataField", "chinese")
    record = native(made)
    copy = tuple(record)
    _quotegate.delete_CVeloZephMarketDataField(made.this)   # freed: refused from now on
    assert tuple(record) == copy
    with pytest.raises(ReferenceError):
        native(made)
    with pytest.raises(TypeError):
        native(ordergate.CVeloZephOrderField())   # a structure of another class


def test_records_made_on_several_threads_are_read_on_others():
    # The makers run on the threads that hold the interpreter lock in turn, as
    # the modules' API threads do; readers elsewhere take the records.
    kinds = Trader.kinds
    native = kinds.native("CVeloZephOrderField")
    stream = Stream("orders", "every")
    expected = native(order_field("7"))

    def make():
        made = order_field("7")
        for _ in range(300):
            stream.put(native(made))
    makers = [threading.Thread(target=make) for _ in range(3)]
    read = []

    def take():
        for _ in range(450):
            read.append(stream.get(WAIT))
    readers = [threading.Thread(target=take) for _ in range(2)]
    for thread in makers + readers:
        thread.start()
    for thread in makers + readers:
        waiting.join(thread, "a maker or a reader")
    assert len(read) == 900 and all(record == expected for record in read)
    assert read[0].OrderStatus is OrderStatus.Accepted


# ------------------------------------------------------------ the exceptions, where the README says

def readme_exception_tree():
    """(exception, the modules it comes from) as the README's tree draws it
    (section "Using the modules: the client"): the module a line names, else
    the root's (zephgate.client and zephgate.errors)."""
    text = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")
    tree = text[text.index("\nClientError "):]
    rows, root = [], None
    for line in tree[:tree.index("```")].strip().splitlines():
        name = line.lstrip("│├└─ ").split()[0]
        modules = re.findall(r"zephgate\.\w+", line)
        root = root or modules
        rows.append((name, modules or root))
    return rows, root


def test_every_exception_of_the_readme_imports_from_where_it_says():
    rows, root = readme_exception_tree()
    assert root == ["zephgate.client", "zephgate.errors"] and len(rows) > 10, rows
    for name, modules in rows:
        found = {module: getattr(importlib.import_module(module), name, None) for module in {*modules, *root}}
        assert None not in found.values(), (name, found)
        (made,) = set(found.values())   # one class, wherever it is taken from
        assert issubclass(made, client.ClientError), name


class Raised(Exception):
    pass


def test_a_lock_of_the_clients_is_let_go_by_its_with_whatever_a_signal_handler_raises_there():
    # A handler raising every 50 us, wherever the thread is in `with lock`:
    # after each exception caught, the lock is free.
    lock = locks.lock("stream")
    owned = lock._is_owned
    armed = [False]

    def handler(*_):
        if armed[0]:
            raise Raised

    def take():
        with lock:
            pass

    caught = held = 0
    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 50e-6, 50e-6)
        end = time.monotonic() + 5
        while caught < 2000 and time.monotonic() < end:
            try:
                armed[0] = True
                take()
                armed[0] = False
            except Raised:
                armed[0] = False
                caught += 1
                if owned():
                    held += 1
                    while owned():
                        lock.release()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
        signal.signal(signal.SIGALRM, previous)
    assert caught > 100 and held == 0, "%d of %d exceptions left the lock held" % (held, caught)
