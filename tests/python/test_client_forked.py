"""A child forked from a process whose sessions are open (a Trader with a
live order, a Quotes and a Depth each with a subscription): every door of
a parent's session, of its order's handle, of its subscriptions and of its
streams refuses at once with the error of a parent's session; what reads
what the session holds (its settings, its streams, whether it is closed, a
handle's state, a stream's counts) gives what it gave in the parent at the
fork, and a stream's records are gone (the parent's to read). No door
waits. The child's close() does nothing, and the parent's sessions answer
once the child has ended. (A child forked while the parent's threads use
the sessions, and a session of the child's own: test_client_end.)"""
import asyncio
import inspect
import os
import select
import signal
import socket
import threading
import time

import pytest

import waiting
from front.level1 import Level1Front
from front.level2 import Level2Front
from zephgate.depth import Depth
from zephgate.forking import parents_error
from zephgate.quotes import Quotes
from zephgate.streams import Stream
from zephgate.trader import (ActionFlag, Direction, OrderPriceType, TimeCondition, TransferDirection, Trader,
                             VolumeCondition)

# (ThreadSanitizer's tree leaves the file out: its runtime halts a child
# forked from a process with threads at its first report; CMakeLists.txt.)

AT_ONCE = 0.5                    # a door refuses, or a read gives, well within this
DOOR_GUARD = waiting.GUARD / 6   # a door still running after this is told as hung, and the child goes on
REFUSED, GIVES = "refused", "gave what it should"
PARENTS = str(parents_error(""))   # the error's text after the door's name

# What a door's parameters are given, by name: a door is called with its
# parameters in order up to the first one not named here (the others keep
# their defaults), a market id as the codes of a kind that takes one.
CODE, MARKET = "600000", "1"
FIELDS = {   # the members a request's own checks want before it would go out
    "order_insert": dict(ExchangeID="1", SecurityID=CODE, Direction=Direction.Buy, LimitPrice=10.5,
                         VolumeTotalOriginal=100, OrderPriceType=OrderPriceType.LimitPrice,
                         TimeCondition=TimeCondition.GFD, VolumeCondition=VolumeCondition.AV),
    "order_action": dict(ExchangeID="1", OrderSysID="00000001", ActionFlag=ActionFlag.Delete),
    "transfer_fund": dict(Amount=1.0, TransferDirection=TransferDirection.In),
    "transfer_position": dict(ExchangeID="1", SecurityID=CODE, Volume=100, TransferDirection=TransferDirection.In),
}
# No door of the program's into a parent's session: connect (a classmethod:
# a session of the child's own), a stream's put (the session's side of it)
# and a session's stream's close (the session's end closes it; a
# subscription's close, its unsubscription, is a door). A class's plain
# values (its settings' tables) are no door either.
LEFT_OUT = {"put"}
LEFT_OUT_OF_SESSION_STREAMS = {"put", "close"}
# What reads what a session holds: its streams (a property that gives one),
# whether it is closed, and its settings' look-ups.
SESSION_READS = {"closed", "kind", "has_derive_session"}
CLOSES = {"close", "close_async"}
HANDLE_ASKS = {"wait", "wait_async", "cancel", "cancel_async"}   # a handle's other members read its state


async def _first_async(stream):
    async for record in stream:
        return record


def _call(obj, name, member, given):
    """A door's call: the method with the arguments `given` by parameter
    name, run to its end (an asyncio form in a loop of its own)."""
    method = getattr(obj, name)
    parameters = list(inspect.signature(member).parameters.values())[1:]
    args = []
    for parameter in parameters:
        if parameter.kind not in (parameter.POSITIONAL_ONLY, parameter.POSITIONAL_OR_KEYWORD) or \
                parameter.name not in given:
            break
        args.append(given[parameter.name])
    kind = name.removesuffix("_async").partition("_")[2]   # subscribe_market_status: market_status
    if args and parameters[0].name == "codes" and kind in getattr(obj, "subscription_kinds", {}) and \
            obj.kind(kind).by_market:
        args[0] = [MARKET]
    fields = FIELDS.get(name.removesuffix("_async"), {})
    if inspect.iscoroutinefunction(member):
        return lambda: asyncio.run(method(*args, **fields))
    return lambda: method(*args, **fields)


def doors(owner, obj, given, left_out=LEFT_OUT):
    """(member, name, call) of every public method and property of obj's
    class (a stream's `for` and `async for` among them)."""
    found = []
    cls = type(obj)
    for member in dir(cls):
        found_member = inspect.getattr_static(cls, member)
        name = "%s.%s" % (owner, member)
        if member.startswith("_") or member in left_out:
            continue
        if isinstance(found_member, property):
            found.append((member, name, lambda member=member: getattr(obj, member)))
        elif inspect.isfunction(found_member):
            found.append((member, name, _call(obj, member, found_member, given)))
    if isinstance(obj, Stream):
        found += [("for", "%s: for" % owner, lambda: next(iter(obj))),
                  ("async for", "%s: async for" % owner, lambda: asyncio.run(_first_async(obj)))]
    return found


def _is_property(obj, member):
    return isinstance(inspect.getattr_static(type(obj), member, None), property)


def door_table(sessions, order, subscriptions):
    """Every door, in the order the child tries them, with what each should
    do: (name, call, wanted, expected value). The closes come last (the
    sessions' after their streams'), each session's followed by a look at
    whether it is closed now (it is not: close() does nothing in a child)."""
    given = {"security": CODE, "volume": 100, "price": 10.5, "direction": Direction.Buy, "order": order,
             "sys_id": order.sys_id, "codes": [CODE], "exchange": "1", "kind": "market_data",
             "name": "market_data", "until": "done"}
    table, closes = [], []

    def add(name, call, read, value=None):
        # A read's value is the parent's, taken now (before the fork).
        table.append((name, call, GIVES if read else REFUSED, call() if read and value is None else value))

    def add_stream(owner, stream, left_out):
        assert not stream.sleeping   # (nobody asleep on it in the parent: its counts stand still)
        for member, name, call in doors(owner, stream, given, left_out):
            if member == "drain":
                add(name, call, True, [])   # the records that waited are the parent's
            else:
                add(name, call, _is_property(stream, member))
    for owner, session in sessions.items():
        for member, name, call in doors(owner, session, given):
            value = getattr(session, member) if _is_property(session, member) else None
            if member in CLOSES:
                closes.append((name, call, GIVES, None))
            elif isinstance(value, Stream):
                add(name, call, True)
                add_stream(name, value, LEFT_OUT_OF_SESSION_STREAMS)
            else:
                add(name, call, member in SESSION_READS)
        closes.append(("%s.closed, after its close()" % owner, lambda session=session: session.closed,
                       GIVES, False))
    for member, name, call in doors("OrderHandle", order, given):
        add(name, call, member not in HANDLE_ASKS)
    for owner, subscription in subscriptions.items():
        add_stream(owner, subscription, LEFT_OUT)
    return table + closes


def try_doors(table, out):
    """The child: each door on a thread of its own, bounded by DOOR_GUARD; a
    line per door to the file descriptor `out`: its name, what it did and
    the seconds it took."""
    for name, call, _, expected in table:
        outcome = []

        def run():
            started = time.monotonic()
            try:
                value = call()
            except RuntimeError as error:
                said = REFUSED if str(error).endswith(PARENTS) else "raised %r" % (error,)
            except BaseException as error:
                said = "raised %r" % (error,)
            else:
                said = GIVES if value is expected or value == expected else "gave %r" % (value,)
            outcome.append((said, time.monotonic() - started))
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        thread.join(DOOR_GUARD)
        said, seconds = outcome[0] if outcome else ("hung", DOOR_GUARD)
        line = "%s\t%s\t%.4f\n" % (name, " ".join(said.split())[:300], seconds)
        os.write(out, line.encode())


def child_lines(pid, read_end):
    """What the child wrote, up to its end; a child silent for the guard's
    time, or that does not end, is killed and the test fails with what it
    told last."""
    told = b""

    def gave_up(what):
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return waiting.GaveUp("the forked child %s after: %r" % (what, told[-300:]))
    while select.select([read_end], [], [], waiting.GUARD)[0]:
        chunk = os.read(read_end, 1 << 16)
        if not chunk:   # its end of the pipe closed: it is ending
            break
        told += chunk
    else:
        raise gave_up("stood still")
    deadline = time.monotonic() + waiting.GUARD
    while (ended := os.waitpid(pid, os.WNOHANG)) == (0, 0):
        if time.monotonic() > deadline:
            raise gave_up("did not end")
        time.sleep(0.005)
    assert os.waitstatus_to_exitcode(ended[1]) == 0, told[-300:]
    return [line.split("\t") for line in told.decode().splitlines()]


@pytest.fixture
def unanswered():
    """An address that refuses connections (bound, never listening): a derive
    server the Quotes never reaches, which gives it the derive kinds."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        yield "tcp://127.0.0.1:%d" % sock.getsockname()[1]


# (3.12 on: the fork of a process with threads, which the test is about, is warned of)
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_every_door_of_a_parents_session_in_a_forked_child_refuses_at_once(exchange, tmp_path, unanswered):
    with Level1Front() as l1, Level2Front() as l2:
        exchange.fill = 0   # the order rests at the exchange
        trader = Trader.connect(exchange.address, user="user01", password="pw", flow_path=str(tmp_path),
                                connect_timeout=waiting.GUARD)
        md = Quotes.connect("tcp://127.0.0.1:%d" % l1.port, user="user01", password="pw", derive=unanswered,
                            connect_timeout=waiting.GUARD)
        depth = Depth.connect("tcp://127.0.0.1:%d" % l2.port, user="user01", connect_timeout=waiting.GUARD)
        try:
            order = trader.insert_order(CODE, 100, 10.5, Direction.Buy)
            order.wait("accepted", timeout=waiting.GUARD)
            subscriptions = {"Subscription(Quotes)": md.subscribe([CODE], "1"),
                             "Subscription(Depth)": depth.subscribe([CODE], "1")}
            assert len(trader.events)   # records wait in a stream: the child must not read them
            table = door_table({"Trader": trader, "Quotes": md, "Depth": depth}, order, subscriptions)
            read_end, write_end = os.pipe()
            pid = os.fork()
            if pid == 0:
                try:
                    os.close(read_end)
                    try_doors(table, write_end)
                finally:
                    os._exit(0)
            os.close(write_end)
            try:
                lines = child_lines(pid, read_end)
            finally:
                os.close(read_end)
            told = {name: (said, float(seconds)) for name, said, seconds in lines}
            assert list(told) == [name for name, *_ in table]   # each door told, in turn
            wrong = {name: told[name][0] for name, _, wanted, _ in table if told[name][0] != wanted}
            assert wrong == {}
            slow = {name: seconds for name, (_, seconds) in told.items() if seconds >= AT_ONCE}
            assert slow == {}
            # The parent's sessions, left alone: each answers a request.
            assert not order.done and trader.query_trading_account()
            assert md.subscribe(["600001"], "1").codes == ["600001"]
            assert depth.subscribe(["600001"], "1").codes == ["600001"]
            assert trader.logged_in and md.logged_in and depth.logged_in
        finally:
            for session in (trader, md, depth):
                session.close()
