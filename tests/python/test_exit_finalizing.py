"""Callback threads that come for the interpreter lock once the interpreter has
begun to finish (after the exit functions, while it empties sys.modules):
the process must still end, with its own status, with no fatal error and no
sanitizer report. Each program, for each of the three modules, has two API
objects that the exit handler leaves as they stand:

- the first one's callback is blocked (the lock given up) until the
  interpreter finishes, then asks for the lock again inside its Python code;
- the second one's connection is closed while the interpreter finishes: its
  OnFrontDisconnected arrives then, and must not reach Python.

An object dropped as the interpreter empties sys.modules lets both go, says whether
the interpreter is finishing then, and gives the threads time to arrive.

The programs end plainly, with sys.exit(3), or past the exit's bound, the
handler having given up its Release of the blocked callback's object. They
run side by side, each in an interpreter of its own; every wait is bounded."""
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from test_interpreter_exit import EXIT_BOUND, MODULES, SECOND_CONNECTED, handler_lines, run, trouble

LATE = textwrap.dedent("""\
    late_r, late_w = os.pipe()
    inside = threading.Event()
    class Late(Spi):
        def OnFrontConnected(self):
            inside.set()
            os.read(late_r, 1)  # returns once the interpreter finishes
            say("the blocked callback went on")
    first = started(make(), Late())
    assert inside.wait(WAIT)
""" + SECOND_CONNECTED) + """\
class LetsThemGo:
    # What it uses is bound now: the module's names may be gone when it runs.
    def __del__(self, write=os.write, sleep=time.sleep, finishing=sys.is_finalizing, fd=late_w,
                connection=connection):
        write(1, b"finishing\\n" if finishing() else b"not yet finishing\\n")
        write(fd, b"x")
        connection.close()
        sleep(0.5)  # the threads ask for the lock meanwhile
# Dropped as the interpreter empties sys.modules, once it has begun to finish.
sys.modules["lets them go"] = LetsThemGo()
say("exiting")
"""

# How a program ends: the lines it adds at its end, its environment (the
# exit's bound), the status it must end with, and what the exit handler says.
ENDINGS = {
    "a plain end": ("", "0", 0, "wait for nothing; left as they stand: 2 API objects not released"),
    "sys.exit(3)": ("sys.exit(3)\n", "0", 3, "wait for nothing; left as they stand: 2 API objects not released"),
    "a blocked callback past the exit's bound": ("", str(EXIT_BOUND), 0,
                                                 f"did not end within the exit's bound of {EXIT_BOUND} s"),
}
MARKERS = {"exiting", "finishing", "not yet finishing", "the blocked callback went on",
           "the second one's callback ran"}
CASES = [(ending, module) for ending in ENDINGS for module in MODULES]


@pytest.fixture(scope="module")
def outcomes():
    with ThreadPoolExecutor(max_workers=len(CASES)) as pool:
        futures = {(ending, module): pool.submit(run, module, LATE + ENDINGS[ending][0],
                                                 {"VELO_EXIT_WAIT_SECONDS": ENDINGS[ending][1]})
                   for ending, module in CASES}
        yield futures
        for future in futures.values():
            future.cancel()


@pytest.mark.parametrize("key", CASES, ids=[f"{m}: {e}" for e, m in CASES])
def test_threads_that_come_once_the_interpreter_finishes_let_the_process_end(key, outcomes):
    done = outcomes[key].result()
    _, _, status, said = ENDINGS[key[0]]
    printed = [line for line in done.stdout.splitlines() if line in MARKERS]
    ours = handler_lines(done.stderr)
    if (done.returncode != status or printed != ["exiting", "finishing"] or trouble(done.stderr)
            or len(ours) != 1 or said not in ours[0]):
        pytest.fail(f"status {done.returncode} (expected {status}), printed {printed}, handler's lines {ours} "
                    f"(expected one with {said!r})\nstdout:\n{done.stdout}\nstderr:\n{done.stderr}",
                    pytrace=False)
