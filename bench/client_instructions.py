"""Instructions per level-1 record, counted by callgrind over the whole
process: a bare callback that counts OnRtnMarketData, and the client's
blocking iterator over a stream that keeps every quote (the quotes of
bench/client_quotes.py). Each way runs twice under callgrind, with a small
and a large number of pushes, and the difference of the two counts divided
by the difference of the pushes is what one record costs (what both runs
share, the start, the login and the end, falls out). Needs valgrind. Run
with build/python, tests/ and bench/ on PYTHONPATH (scripts/bench.sh does).
No pass or fail: it prints what it counted.

    python3 bench/client_instructions.py [--small N] [--large N] [--ways bare,blocking]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

import main_road as road


def run_way(way, pushes):
    """One way's workload: pushes quotes, every one read, then ends."""
    import client_quotes as cq
    if way == "encode":   # the pushes' bytes alone: what every other way spends on them too
        class Front:
            seq = 0
        cq.round_bytes(Front(), pushes)
        return
    if way == "bare":
        through = cq.through_callbacks(cq.bare_spi())
    else:
        through = cq.through_client(way, pushes + 1)
    done = threading.Event()
    reader = through.reader
    data = cq.round_bytes(through.front, pushes)
    through.front.client.sendall(data)
    road.wait(reader.done, "the last push at its reader")
    done.set()
    through.close()
    if reader.count != pushes:
        raise SystemExit("%s: %d of %d pushes read" % (way, reader.count, pushes))


def instructions(way, pushes, folder):
    out = os.path.join(folder, "callgrind.%s.%d" % (way, pushes))
    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, sys.executable,
                    os.path.abspath(__file__), "--child", way, str(pushes)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    total = 0
    with open(out) as counts:   # one file per thread's part, or one with every thread
        for line in counts:
            found = re.match(r"(?:summary|totals):\s+(\d+)", line)
            if found:
                total = max(total, int(found.group(1)))
    return total


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--small", type=int, default=2000)
    parser.add_argument("--large", type=int, default=12000)
    parser.add_argument("--ways", default="encode,bare,blocking")
    parser.add_argument("--child", nargs=2, metavar=("WAY", "PUSHES"), help=argparse.SUPPRESS)
    opts = parser.parse_args(argv)
    if opts.child:
        run_way(opts.child[0], int(opts.child[1]))
        return
    if not shutil.which("valgrind"):
        print("client instructions: valgrind is not installed: nothing counted")
        return
    folder = tempfile.mkdtemp(prefix="client-instructions-")
    try:
        encoding = 0.0
        for way in opts.ways.split(","):
            small, large = instructions(way, opts.small, folder), instructions(way, opts.large, folder)
            each = (large - small) / (opts.large - opts.small)
            if way == "encode":
                encoding = each
                print("client instructions: encode   %8.0f instructions per push, making the pushes' bytes "
                      "in Python (the bench's own work, in every way's count)" % each)
                continue
            print("client instructions: %-8s %8.0f instructions per level-1 record (whole process, %d and %d "
                  "pushes), %.0f without making the pushes' bytes" % (way, each, opts.small, opts.large,
                                                                      each - encoding))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
