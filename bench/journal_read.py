"""How fast the handed-orders journal (zephgate.journal) is read, and what
memory its read takes: for each size, a journal of the day as the session
writes it (order states and trades of as many orders, some eighty bytes a
pair) is written by one process and read by another, as a connect reads it:
`HandedJournal.start()`, on the journal's own thread for a file larger than
READ_AT_ONCE, until that thread has ended, then the login's `begin(day)`,
which takes it. Printed per size: the read's rate (MB of file a second,
the best of the rounds, and its time an order), the reading process's
peak resident memory, and
how far it grew over what the process held before the read (the file's
bytes once is the file's size), and of that what the login took and keeps
(the order states and trades as the session's book holds them).

Run with build/python and tests/ on PYTHONPATH (scripts/bench.sh does). No
pass or fail: it prints what it measured. A package of another version on
PYTHONPATH measures that version (before and after: bench/before_after.py).

    python3 bench/journal_read.py [--sizes 10,100,250] [--rounds R]
"""
import argparse
import collections
import json
import logging
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time

DAY, USER = "20240102", "user01"


def write(path, size):
    # A journal of about `size` bytes: orders, each with its state and a
    # trade (as many as a sample of the version's own form says). Their number.
    from zephgate.journal import HandedJournal
    state = collections.namedtuple("State", "OrderSysID OrderStatus OrderSubmitStatus VolumeTraded VolumeCanceled")
    trade = collections.namedtuple("Trade", "ExchangeID TradeID Direction OrderSysID")
    pairs = 10000
    for _ in range(2):
        journal = HandedJournal(path, USER, logging.getLogger("bench"))
        journal.begin(DAY)
        journal.add([state("X%011d" % n, "4", "3", 100 * (1 + n % 10), 0) for n in range(pairs)],
                    [trade("1", "T%011d" % n, "0", "X%011d" % n) for n in range(pairs)])
        pairs = max(1, int(size * pairs / os.path.getsize(path)))
    print(len(journal.states))


def read(path, journal_class):
    # One read as a connect and its login make it: its seconds, what it held.
    journal = journal_class(path, USER, logging.getLogger("bench"))
    began = time.perf_counter()
    journal.start()
    while any(thread.name == "zephgate journal" for thread in threading.enumerate()):
        time.sleep(0.001)
    states, trades = journal.begin(DAY)
    return time.perf_counter() - began, states, trades


def resident_kb():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * (os.sysconf("SC_PAGE_SIZE") // 1024)


def child(path, pairs):
    # A process of its own per read: its peak memory is the read's. What
    # the login took stays held (the book keeps as much).
    from zephgate.journal import HandedJournal
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    seconds, states, trades = read(path, HandedJournal)
    peak, held = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, resident_kb()
    if (len(states), len(trades)) != (pairs, pairs):
        raise SystemExit("read %d states and %d trades of %d" % (len(states), len(trades), pairs))
    print(json.dumps({"seconds": seconds, "peak_kb": peak, "before_kb": before, "held_kb": held}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="10,100,250", help="journal sizes in MB, comma-separated")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--write", nargs=2, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.child:
        return child(options.child[0], int(options.child[1]))
    if options.write:
        return write(options.write[0], float(options.write[1]))
    print("journal read (%s)" % sys.version.split()[0])
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "zephgate-handed.json")
        for size in [float(size) for size in options.sizes.split(",")]:
            pairs = int(subprocess.run([sys.executable, __file__, "--write", path, str(size * 1e6)], check=True,
                                       capture_output=True, text=True).stdout)
            megabytes = os.path.getsize(path) / 1e6
            runs = []
            for _ in range(options.rounds):
                done = subprocess.run([sys.executable, __file__, "--child", path, str(pairs)], check=True,
                                      capture_output=True, text=True)
                runs.append(json.loads(done.stdout))
            best = min(run["seconds"] for run in runs)
            peak = max(run["peak_kb"] for run in runs) / 1024
            grown = max(run["peak_kb"] - run["before_kb"] for run in runs) / 1024
            held = max(run["held_kb"] - run["before_kb"] for run in runs) / 1024
            print("  %7.1f MB (%d orders): %6.1f MB/s (%.2f us an order), peak RSS %7.1f MB, grown %7.1f MB "
                  "(%.1f x the file; what the login took %.1f MB)"
                  % (megabytes, pairs, megabytes / best, best / pairs * 1e6, peak, grown, grown / megabytes, held))
            os.unlink(path)


if __name__ == "__main__":
    main()
