"""Structure members read and written from Python, beside a plain attribute, in one run:

(a) one member of each kind (a text in ASCII and one in Chinese, a one-character
    code, an int, a double; then an empty text, a zero int and a zero double,
    which the structure's proxy keeps) of an order-entry CVeloZephInputOrderField, read and
    written in a loop, beside an attribute of a plain Python object with
    __slots__ read and written the same way (nanoseconds per access and the
    ratio to the plain attribute, read to read and write to write);
(b) one whole level-1 record (CVeloZephMarketDataField, every member, its
    security name in Chinese) copied into a dict, member by member, beside a
    plain object with the same members in __slots__ copied the same way;
(c) an int member read while another Python thread runs, beside the plain
    attribute read the same way.

Each figure is the best of the rounds, in which the member and the plain
attribute take turns. Run with build/python and tests/ on
PYTHONPATH (scripts/bench.sh does). No pass or fail: it prints what it measured.

    python3 bench/member_access.py [--number N] [--rounds R]

With --reads KIND:N it only reads one member of that kind (text, text-chinese,
char, int, double, or plain: the plain attribute) N times in a loop and
prints nothing, for an instruction count that does not depend on the load of
the machine: the count of N reads less that of 0 reads, over N, is one read
and one step of the loop (the plain attribute's figure is that step and a
plain read).

    valgrind --tool=callgrind python3 bench/member_access.py --reads int:100000

--writes KIND:N does the same with writes: the kinds above write their
member's value of the table below (values the structure's bytes tell, which
the proxy keeps nothing for), and text-empty, int-zero and double-zero write
an empty text or a zero, which the proxy keeps (a member set to zero reads as
one never set).
"""
import argparse
import threading
import timeit

import ordergate as og
import quotegate as qg

# (label, member, value) of CVeloZephInputOrderField, one per member kind.
ORDER_MEMBERS = [
    ("text", "SecurityID", "600000"),
    ("text, Chinese", "SInfo", "浦发银行"),
    ("char", "Direction", "0"),
    ("int", "VolumeTotalOriginal", 100),
    ("double", "LimitPrice", 10.25),
]

# A level-1 record's values by member kind; texts take their own below.
RECORD_VALUES = {"text": "600000", "char": "1", "short": 1, "int": 93000, "int64": 12345, "double": 10.25}
RECORD_TEXTS = {"TradingDay": "20240102", "SecurityName": "浦发银行", "UpdateTime": "09:30:00"}


class Plain:
    """The plain attribute."""
    __slots__ = ("value",)


def best(statements, names, number, rounds):
    """Nanoseconds per run of each statement, the best of the rounds; the
    statements take turns in each round (after one round not counted), so
    that a change of the machine's pace touches them alike."""
    timers = [timeit.Timer(statement, globals=names) for statement in statements]
    times = [[] for _ in statements]
    for _ in range(rounds + 1):
        for timer, taken in zip(timers, times):
            taken.append(timer.timeit(number))
    return [min(taken[1:]) / number * 1e9 for taken in times]


def member_figures(number, rounds):
    """[(label, read ns, read ratio, write ns, write ratio)]."""
    order, plain = og.CVeloZephInputOrderField(), Plain()
    rows = []
    kept = [(kind.replace("-", ", ") + " (kept)", member, value) for kind, (member, value) in KEPT_WRITES.items()]
    for label, member, value in ORDER_MEMBERS + kept:
        setattr(order, member, value)
        plain.value = value
        names = {"order": order, "plain": plain, "value": value}
        read, write, plain_read, plain_write = best(
            ["order.%s" % member, "order.%s = value" % member, "plain.value", "plain.value = value"],
            names, number, rounds)
        rows.append((label, read, read / plain_read, write, write / plain_write))
    return rows


def record_figures(number, rounds):
    """(record ns, plain ns, members) for one level-1 record copied into a dict."""
    table = qg._quotegate._classes
    members = dict(table["structures"])["CVeloZephMarketDataField"]
    kinds = table["member_kinds"]["CVeloZephMarketDataField"]
    record = qg.CVeloZephMarketDataField()
    plain = type("PlainRecord", (), {"__slots__": members})()
    for member, kind in zip(members, kinds):
        value = RECORD_TEXTS.get(member, RECORD_VALUES[kind])
        setattr(record, member, value)
        setattr(plain, member, value)
    names = {"record": record, "plain": plain, "members": members}
    copied, plain_copied = best(["{m: getattr(record, m) for m in members}",
                                 "{m: getattr(plain, m) for m in members}"], names, number, rounds)
    return copied, plain_copied, len(members)


def busy_figures(number, rounds):
    """(int read ns, plain read ns) while another Python thread counts."""
    order, plain = og.CVeloZephInputOrderField(), Plain()
    plain.value = 100
    running = True

    def count():
        n = 0
        while running:
            n += 1

    thread = threading.Thread(target=count, daemon=True)
    thread.start()
    try:
        names = {"order": order, "plain": plain}
        read, plain_read = best(["order.VolumeTotalOriginal", "plain.value"], names, number, rounds)
    finally:
        running = False
        thread.join()
    return read, plain_read


def read_only(kind, count):
    """count reads of one member of `kind` (a label of ORDER_MEMBERS, "-" for
    ", ", or "plain") in a function's loop."""
    labels = {label.replace(", ", "-").lower(): (member, value) for label, member, value in ORDER_MEMBERS}
    if kind == "plain":
        target, member = Plain(), "value"
        target.value = 100
    elif kind in labels:
        member, value = labels[kind]
        target = og.CVeloZephInputOrderField()
        setattr(target, member, value)
    else:
        raise SystemExit("no member kind %s (%s or plain)" % (kind, ", ".join(labels)))
    names = {}
    exec("def loop(target, count):\n    for _ in range(count):\n        target.%s\n" % member, names)
    names["loop"](target, count)


# Values the proxy keeps, by --writes kind.
KEPT_WRITES = {"text-empty": ("SecurityID", ""), "int-zero": ("VolumeTotalOriginal", 0),
               "double-zero": ("LimitPrice", 0.0)}


def write_only(kind, count):
    """count writes of one member of `kind` (as read_only's, or a kind of
    KEPT_WRITES) in a function's loop."""
    labels = {label.replace(", ", "-").lower(): (member, value) for label, member, value in ORDER_MEMBERS}
    labels.update(KEPT_WRITES)
    if kind == "plain":
        target, member, value = Plain(), "value", 100
    elif kind in labels:
        member, value = labels[kind]
        target = og.CVeloZephInputOrderField()
    else:
        raise SystemExit("no member kind %s (%s or plain)" % (kind, ", ".join(labels)))
    names = {}
    exec("def loop(target, value, count):\n    for _ in range(count):\n        target.%s = value\n" % member,
         names)
    names["loop"](target, value, count)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--number", type=int, default=200000, help="accesses per round")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--reads", metavar="KIND:N", help="only N reads of one member kind")
    parser.add_argument("--writes", metavar="KIND:N", help="only N writes of one member kind")
    opts = parser.parse_args(argv)
    if opts.reads or opts.writes:
        kind, count = (opts.reads or opts.writes).split(":")
        (read_only if opts.reads else write_only)(kind, int(count))
        return
    for label, read, read_ratio, write, write_ratio in member_figures(opts.number, opts.rounds):
        print("members: %-20s read %7.1f ns (%5.1f x plain)   write %7.1f ns (%5.1f x plain)"
              % (label, read, read_ratio, write, write_ratio))
    copied, plain_copied, count = record_figures(opts.number // 20, opts.rounds)
    print("members: a level-1 record (%d members) copied into a dict: %.2f us, a plain object's: %.2f us "
          "(%.1f x plain)" % (count, copied / 1000, plain_copied / 1000, copied / plain_copied))
    read, plain_read = busy_figures(opts.number // 10, opts.rounds)
    print("members: an int read while another Python thread runs: %.1f ns, the plain attribute's %.1f ns "
          "(%.1f x plain)" % (read, plain_read, read / plain_read))


if __name__ == "__main__":
    main()
