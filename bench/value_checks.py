"""Instructions per call of the client's value checks, counted by callgrind
over the whole process: a time-out's check (`check_timeout`) of an int and
of a float, and an order's values checked and filled into a structure (the
limit order's values as insert_order makes them; a structure the program
built, checked at the door). Each way runs twice under callgrind, N and 2N
calls in a loop, and the difference of the two counts over N is one call
of the loop; the same for a loop that calls a function doing nothing is
taken off, so what is left is the check itself. Needs valgrind. Run with
build/python on PYTHONPATH (scripts/bench.sh does). No pass or fail: it
prints what it counted.

    python3 bench/value_checks.py [--calls N] [--ways empty,timeout_int,...]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

WAYS = ("empty", "timeout_int", "timeout_float", "order_make", "order_given")


def call_of(way):
    """The function one call of a way makes, with its arguments."""
    if way == "empty":
        def nothing(value, what):
            return value
        return nothing, (10, "timeout")
    if way.startswith("timeout_"):
        from zephgate.streams import check_timeout
        return check_timeout, (10 if way == "timeout_int" else 1.5, "timeout")
    import ordergate as og
    from zephgate import checks as _checks
    from zephgate.trader import KINDS
    check = _checks.checks_of(KINDS).structure("CVeloZephInputOrderField")
    values = {"ExchangeID": "1", "InvestorID": "user01", "SecurityID": "600000", "Direction": "0",
              "OrderPriceType": "2", "TimeCondition": "3", "VolumeCondition": "1", "LimitPrice": 10.5,
              "VolumeTotalOriginal": 100}
    if way == "order_make":
        return check.make, (values, "insert_order")
    order = og.CVeloZephInputOrderField()
    for member, value in values.items():
        setattr(order, member, value)
    return check.given, (order, "order_insert")


def run_way(way, calls):
    function, arguments = call_of(way)
    function(*arguments)   # once before the loop (the checks of a structure are made at first use)
    for _ in range(calls):
        function(*arguments)


def instructions(way, calls, folder):
    out = os.path.join(folder, "callgrind.%s.%d" % (way, calls))
    # One hash seed for every run: the str hashes a run's dict lookups meet
    # move its count by a few hundred instructions.
    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, sys.executable,
                    os.path.abspath(__file__), "--child", way, str(calls)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=dict(os.environ, PYTHONHASHSEED="0"))
    with open(out) as counts:
        for line in counts:
            found = re.match(r"(?:summary|totals):\s+(\d+)", line)
            if found:
                return int(found.group(1))
    raise SystemExit("%s: callgrind counted nothing" % way)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("--ways", default=",".join(WAYS))
    parser.add_argument("--child", nargs=2, metavar=("WAY", "CALLS"), help=argparse.SUPPRESS)
    opts = parser.parse_args(argv)
    if opts.child:
        run_way(opts.child[0], int(opts.child[1]))
        return
    if not shutil.which("valgrind"):
        print("value checks: valgrind is not installed: nothing counted")
        return
    folder = tempfile.mkdtemp(prefix="value-checks-")
    try:
        def per_call(way):
            return (instructions(way, 2 * opts.calls, folder) - instructions(way, opts.calls, folder)) / opts.calls
        loop = per_call("empty")
        print("value checks: a loop calling a function that does nothing: %.0f instructions a call" % loop)
        for way in opts.ways.split(","):
            if way != "empty":
                print("value checks: %-14s %7.0f instructions a call above it" % (way, per_call(way) - loop))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
