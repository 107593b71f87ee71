"""What an order costs the client, in one run: the blocking and asyncio
`insert_order` do (a)-(c) before the API's ReqOrderInsert, and (d) is the
whole of the order's way through the client (no front needed: the session
is given a login of its own and nothing is sent):

(a) the order's values checked (the limit order's values as insert_order
    makes them: each member's check, then the rules of the order as a
    whole) and a structure filled with them (the checks' make());
(b) (a) and the order's entry in the book: trader._new_order, and the
    book's booking of it (what the session's owner does once it is sent);
(c) a structure the program built at the door (order_insert(s)): the
    request's own copy of it taken, and checked;
(d) the whole of a blocking insert_order, with an API that answers it in
    place (the answer handed to the session's owner as the API's thread
    would, before ReqOrderInsert returns): (b), the request, the owner's
    thread taking the booking and the answer, and the answer's way to the
    order's handle and back to the program; no wire;
(e) the whole of a blocking order_insert of a structure the program built,
    answered in place as (d): (c), the order's entry in the book, the
    request and the answer's way.

Each figure is the best of the rounds (nanoseconds per order). Run with
build/python and tests/ on PYTHONPATH (scripts/bench.sh does). No pass or
fail: it prints what it measured.

    python3 bench/order_checks.py [--number N] [--rounds R]

With --log the client's logger is at INFO with a handler attached (one
that counts what it is handed), so that each order's lines (its "sent" and
"answered", made on the session's threads and emitted by the log thread)
cost what they cost a program that logs them; the emitting is done before
the run ends.

With --orders WAY:N it only makes N orders one way (checks, new_order,
given, insert or order_insert) and prints nothing, for an instruction count that does not depend on
the load of the machine: the count of N orders less that of 0, over N, is
one order. --depth D makes each order with D frames of the program's own
under the call (a program's order is rarely made at its top level).

    valgrind --tool=callgrind python3 bench/order_checks.py --orders new_order:2000
    valgrind --tool=callgrind python3 bench/order_checks.py --orders insert:2000 --depth 60
    valgrind --tool=callgrind python3 bench/order_checks.py --orders insert:2000 --log
"""
import argparse
import itertools
import logging
import tempfile
import timeit
from types import SimpleNamespace

import ordergate as og
from zephgate import checks as _checks, logs, owner as _owner
from zephgate.orderbook import OrderHandle, OrderState
from zephgate.trader import KINDS, Direction, ExchangeID, OrderPriceType, TimeCondition, Trader, VolumeCondition

C = og.cvar


def order_structure():
    order = og.CVeloZephInputOrderField()
    order.ExchangeID, order.InvestorID, order.SecurityID = C.VELO_ZEPH_EXD_SSE, "user01", "600000"
    order.Direction, order.OrderPriceType = C.VELO_ZEPH_D_Buy, C.VELO_ZEPH_OPT_LimitPrice
    order.TimeCondition, order.VolumeCondition = C.VELO_ZEPH_TC_GFD, C.VELO_ZEPH_VC_AV
    order.LimitPrice, order.VolumeTotalOriginal = 10.5, 100
    return order


def ways(folder):
    trader = Trader("tcp://127.0.0.1:1", user="user01", password="pw", flow_path=folder)
    trader.login = SimpleNamespace(FrontID=1, SessionID=1)   # as if logged in: nothing is sent
    trader._book.logged_in(1, 1, 0)
    trader._owner.set_login((1, 1), 1)
    _owner.start(trader._owner.serve, "the session's own")
    check = _checks.checks_of(KINDS).structure("CVeloZephInputOrderField")
    values = {"ExchangeID": ExchangeID.SSE, "InvestorID": "user01", "SecurityID": "600000",
              "Direction": Direction.Buy, "LimitPrice": 10.5, "VolumeTotalOriginal": 100,
              "OrderPriceType": OrderPriceType.LimitPrice, "TimeCondition": TimeCondition.GFD,
              "VolumeCondition": VolumeCondition.AV}
    names = {"SecurityID": "security", "VolumeTotalOriginal": "volume", "LimitPrice": "price",
             "Direction": "direction"}
    def checks():
        check.make(values, "insert_order", names)

    refs = itertools.count(1)

    def new_order():
        handle = OrderHandle.__new__(OrderHandle)   # (as the session's _send_insert makes them)
        state = handle._state = OrderState(trader._book, (0, 0, 0), handle)
        handle._book, handle._session = trader._book, trader
        state._sent = trader._new_order("600000", 100, 10.5, Direction.Buy, {})
        ref = next(refs)
        trader._book.booked(state, ref, ref, (1, 1), 0)

    built = order_structure()

    def given():
        check.given(check.taken(built, "order_insert"), "order_insert")

    answer_of = KINDS.copier("CVeloZephInputOrderField")

    class AnsweringApi:
        """Answers each insert at once, as the front would, numbered."""

        def ReqOrderInsert(self, structure, request_id):
            structure.OrderSysID = "%08d" % request_id
            trader._owner.run(trader._on_OnRspOrderInsert, answer_of(structure), 0, "", request_id)
            return 0

    trader._api = AnsweringApi()

    def insert():
        trader.insert_order("600000", 100, 10.5, Direction.Buy)

    def order_insert():
        trader.order_insert(built)

    return {"checks": checks, "new_order": new_order, "given": given, "insert": insert,
            "order_insert": order_insert}


class Counting(logging.Handler):
    """Counts the records it is handed (each formatted, as a handler that
    writes them would)."""

    def __init__(self):
        super().__init__()
        self.count = 0

    def emit(self, record):
        self.format(record)
        self.count += 1


def under(depth, function, count):
    """count calls of function, each with depth frames of the program's own under it."""
    if depth:
        under(depth - 1, function, count)
        return
    for _ in range(count):
        function()


def main(argv=None):
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--number", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--orders", help="WAY:N: only N orders one way, printing nothing")
    parser.add_argument("--depth", type=int, default=0, help="frames of the program's own under each order")
    parser.add_argument("--log", action="store_true", help="the client's logger at INFO, with a handler")
    args = parser.parse_args(argv)
    if args.log:
        log = logging.getLogger("zephgate")
        log.setLevel(logging.INFO)
        log.addHandler(Counting())
        log.propagate = False
    with tempfile.TemporaryDirectory() as folder:
        made = ways(folder)
        if args.orders:
            way, count = args.orders.split(":")
            under(args.depth, made[way], int(count))
            logs.flush(None)
            return
        print("What an order costs the client (best of %d rounds of %d):" % (args.rounds, args.number))
        labels = {"checks": "(a) values checked, structure filled", "new_order": "(b) and its entry in the book",
                  "given": "(c) a program's structure at the door",
                  "insert": "(d) insert_order, answered in place",
                  "order_insert": "(e) order_insert(s), answered in place"}
        for way, function in made.items():
            best = min(timeit.repeat(function, number=args.number, repeat=args.rounds)) / args.number
            print("  %-40s %8.2f us" % (labels[way], best * 1e6))


if __name__ == "__main__":
    main()
