"""The exit's bound, where the exit's waiting meets the process's limits and
its other threads and forks. For each of the three modules, a program (as
the exit's programs of test_interpreter_exit.py) that ends while a callback of
its never returns, where:

- an exit function that runs just before the module's handler leaves no room
  for a new thread: the handler begins no Release without its thread (which
  is what bounds its wait), gives up as at the deadline, and says why;
- a daemon thread forks while the handler waits: the child is not exiting,
  so the objects it makes work as usual (callbacks included); the callback
  the handler waits for is let go once the child has ended, under a bound no
  child's life reaches, so that a child slowed by a loaded machine is never
  cut short by the parent's exit;
- a daemon thread releases a second stuck object while the handler waits in
  the Release of the first: each stuck Release is named in one line, by the
  handler or by the Release that gave up on it, never by both;

and one that ends without, where a __del__ that the handler's releases run
forks: a child that the exit itself forks goes on with the exit (its factory
refuses).

Each program ends with status 0 and the lines it printed in their order."""
import re
import textwrap

import pytest

from test_callback_objects import side_by_side
from test_interpreter_exit import EXIT_BOUND, LONG_EXIT, MODULES, SHORT_EXIT, STUCK

# Runs on a daemon thread: returns once the handler waits in the stuck
# Release (the main thread has ended, so the interpreter runs the exit
# functions, the handler first).
IN_EXIT = """\
    def in_exit():
        deadline = time.monotonic() + WAIT
        while threading.main_thread().is_alive() and time.monotonic() < deadline:
            time.sleep(0.001)
        time.sleep(0.2)
"""

# os.fork(), or None where the interpreter refuses to fork once its exit has
# begun (3.12 does): a program there has no child to try.
FORKED = """\
    def forked():
        try:
            return os.fork()
        except RuntimeError as refused:
            say("no fork at exit" if "shutdown" in str(refused) else repr(refused))
"""

# Each case: its program's body, the lines it prints (in order), what every
# line of the module on standard error says, and how many objects and
# Releases those lines name together.
CASES = {
    "no thread can be started at exit": (STUCK + """\
    import atexit, resource
    api = started(make(), Stuck())
    assert inside.wait(WAIT)
    def squeeze():
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + (2 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
    atexit.register(squeeze)  # runs before the handler, registered by the first make()
    say("exiting")
    """, ["exiting"], "no thread could be started for a Release", 1),
    "a daemon thread forks while the handler waits": (IN_EXIT + FORKED + """\
    inside, let_go, connected = threading.Event(), threading.Event(), threading.Semaphore(0)
    class Held(Spi):
        def OnFrontConnected(self):
            inside.set()
            let_go.wait()
    class Connected(Spi):
        def OnFrontConnected(self):
            connected.release()
    api = started(make(), Held())
    assert inside.wait(WAIT)
    def fork():
        in_exit()
        pid = forked()
        if pid == 0:
            try:
                own = started(make(), Connected())
                say("child: its own object connected" if connected.acquire(timeout=WAIT) else "child: no callback")
                own.Release()
            except RuntimeError as refused:
                say("child: refused" if "finishing" in str(refused) else repr(refused))
            os._exit(0)
        if pid:
            await_child(pid)
        let_go.set()
    threading.Thread(target=fork, daemon=True).start()
    say("exiting")
    """, ["exiting", "child: its own object connected", "child ended"], "", 0),
    "a __del__ that the handler's releases run forks": (FORKED + """\
    class Forking(Spi):
        def __del__(self):
            pid = forked()
            if pid == 0:
                try:
                    make()
                    say("child: made")
                except RuntimeError as refused:
                    say("child: refused" if "finishing" in str(refused) else repr(refused))
                os._exit(0)
            if pid:
                await_child(pid)
    make().RegisterSpi(Forking())
    say("exiting")
    """, ["exiting", "child: refused", "child ended"], "", 0),
    "a daemon thread releases a stuck object while the handler waits": (STUCK + IN_EXIT + """\
    import atexit
    atexit.register(time.sleep, 0.5)  # after the handler: the daemon thread's Release has time to end too
    first = started(make(), Stuck())
    assert inside.wait(WAIT)
    inside.clear()
    second = started(make(), Stuck())
    assert inside.wait(WAIT)
    def release():
        in_exit()
        second.Release()
    threading.Thread(target=release, daemon=True).start()
    say("exiting")
    """, ["exiting"], "did not end within", 2),
}
MARKERS = {"exiting", "child: its own object connected", "child: no callback", "child: refused", "child: made",
           "child ended", "child hung", "no fork at exit"}
KEYS = [(name, module) for name in CASES for module in MODULES]
# The exit's bound of each case: the short one, but where the handler's wait ends
# with the work of another process.
BOUNDS = {"a daemon thread forks while the handler waits": LONG_EXIT}


def named(line):
    """How many objects and Releases a give-up line names."""
    if line.endswith("its API object"):
        return 1
    return sum(int(n) for n in re.findall(r"(\d+) (?:API objects? not released|Releases? under way)", line))


@pytest.fixture(scope="module")
def outcomes():
    with side_by_side({key: (key[1], textwrap.dedent(CASES[key[0]][0]), BOUNDS.get(key[0], SHORT_EXIT))
                       for key in KEYS}) as futures:
        yield futures


@pytest.mark.parametrize("key", KEYS, ids=[f"{m}: {n}" for n, m in KEYS])
def test_the_exit_keeps_its_bound(key, outcomes):
    done = outcomes[key].result()
    _, expected, why, names = CASES[key[0]]
    printed = [line for line in done.stdout.splitlines() if line in MARKERS]
    if "no fork at exit" in printed:
        pytest.skip("this interpreter does not fork once its exit has begun")
    # ThreadSanitizer's note on a forked child's thread is its own bookkeeping.
    stderr = "\n".join(line for line in done.stderr.splitlines() if "ThreadSanitizer: dup thread" not in line)
    troubles = [sign for sign in ("Fatal Python error", "terminate called", "Traceback", "Sanitizer",
                                  "runtime error") if sign in stderr]
    lines = [line for line in stderr.splitlines() if "at exit, " in line]
    fits = all(why in line and f"bound of {EXIT_BOUND} s" in line for line in lines)
    if done.returncode != 0 or printed != expected or troubles or not fits or sum(map(named, lines)) != names:
        pytest.fail(f"status {done.returncode}, printed {printed}, expected {expected}, lines {lines}, expected "
                    f"{names} named, each saying {why!r}\nstdout:\n{done.stdout}\nstderr:\n{done.stderr}",
                    pytrace=False)
