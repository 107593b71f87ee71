"""Two builds of the modules measured in one run, taking turns: a benchmark
script of this folder run once with each build's Python folder in turn, a
round at a time (`--rounds 1 --json`), so that a load that comes and goes on
the machine falls on both; the medians of the rounds side by side, and the
ratio after / before. The other arguments go to the script.

    python3 bench/before_after.py --before OLD/build/python --after build/python \\
        --rounds 5 client_quotes.py --pushes 20000

The script runs with the build's folder, tests/ and bench/ on PYTHONPATH, by
this interpreter. No pass or fail: it prints what it measured.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent


def one_round(python_folder, script, arguments):
    path = os.pathsep.join([os.path.abspath(python_folder), str(HERE.parent / "tests"), str(HERE)])
    done = subprocess.run([sys.executable, str(HERE / script), "--rounds", "1", "--json", *arguments],
                          env=dict(os.environ, PYTHONPATH=path), check=True, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", required=True, help="the Python folder of the build before")
    parser.add_argument("--after", required=True, help="the Python folder of the build after")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("script")
    parser.add_argument("arguments", nargs=argparse.REMAINDER)
    opts = parser.parse_args(argv)
    figures = {"before": {}, "after": {}}
    for _ in range(opts.rounds):
        for build in ("before", "after"):
            for name, value in one_round(getattr(opts, build), opts.script, opts.arguments).items():
                figures[build].setdefault(name, []).append(value)
    print("before / after: %s %s, median of %d rounds, the builds taking turns (load average at the end: %s)"
          % (opts.script, " ".join(opts.arguments), opts.rounds, " ".join("%.1f" % v for v in os.getloadavg())))
    for name, values in figures["before"].items():
        before, after = statistics.median(values), statistics.median(figures["after"][name])
        print("before / after: %-40s %12.2f %12.2f   x %.2f" % (name, before, after, after / before))


if __name__ == "__main__":
    main()
