"""Programs that simply end while other threads still use a module: each must
end with status 0, without a fatal error or a sanitizer report, and with the
lines it printed in their order. For each of the three modules:

- a callback object's __del__ that releases another API object while the
  exit handler releases the first;
- a daemon thread releasing one API object while the exit handler waits in
  the Release of another, whose callback is still running;
- a daemon thread's Release begun just before the end, while the API's thread
  is inside a callback (the window moves with the machine: a spread of
  callback lengths);
- daemon threads making and dropping structures, setting and reading a field,
  or calling an API method while the interpreter finishes.

And once, for the shared exit handler: a callback that does not return in
time is given up with one line on standard error, and the program still ends
cleanly.

The programs run side by side, each in an interpreter of its own (started
once for the whole file); every wait in them and for them is bounded."""
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

import waiting

MODULES = ["ordergate", "quotegate", "depthgate"]

# What each program starts with: its module as `g`, make() for a new API
# object, Spi for the callback class, a listener whose address `front` takes
# the API's connection (enough for OnFrontConnected), and WAIT, the guard.
PRELUDE = {
    "ordergate": "import ordergate as g\n"
                 "Spi = g.CVeloZephTraderSpi\n"
                 "def make():\n"
                 "    return g.CVeloZephTraderApi.CreateZephTraderApi(tempfile.mkdtemp() + '/')\n",
    "quotegate": "import quotegate as g\n"
                 "Spi = g.CVeloZephXMdSpi\n"
                 "def make():\n"
                 "    return g.CVeloZephXMdApi.CreateZephXMdApi()\n",
    "depthgate": "import depthgate as g\n"
                 "Spi = g.CVeloZephLev2MdSpi\n"
                 "def make():\n"
                 "    return g.CVeloZephLev2MdApi.CreateZephLev2MdApi()\n",
}
COMMON = f"""\
import socket, sys, tempfile, threading, time
WAIT = {waiting.GUARD!r}
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
front = "tcp://127.0.0.1:%d" % listener.getsockname()[1]
exiting = threading.Event()  # set by the main thread as its last act
saying = threading.Lock()
def say(line):
    with saying:
        sys.stdout.write(line + "\\n")
        sys.stdout.flush()
def started(api, spi):
    api.RegisterSpi(spi)
    api.RegisterFront(front)
    api.Init()
    return api
"""

# Each case: its program's body, the lines it must print (in order), and
# whether it runs for every module or once.
CASES = {}


def case(name, body, printed, modules=MODULES):
    for module in modules:
        CASES[(name, module)] = (textwrap.dedent(body), printed)


# The exit handler releases one API object; dropping its callback object runs a
# __del__ that releases the other, which the handler must then not release again.
# Each one's callback object releases the other, so that whichever goes first
# the other is released elsewhere.
case("a __del__ releases another API object", """\
    a, b = make(), make()
    class Releasing(Spi):
        def __init__(self, other):
            super().__init__()
            self.other = other
        def __del__(self):
            try:
                self.other.Release()
                say("released by __del__")
            except ReferenceError:
                pass
    a.RegisterSpi(Releasing(b))
    b.RegisterSpi(Releasing(a))
    say("exiting")
    """, ["exiting", "released by __del__"])

# Both API objects are inside a slow callback as the program ends. The exit
# handler waits in the Release of one while a daemon thread releases the other;
# both callbacks end before the interpreter finishes.
case("a daemon thread releases one API object while the handler releases another", """\
    inside = threading.Semaphore(0)
    class Slow(Spi):
        def OnFrontConnected(self):
            inside.release()
            exiting.wait(WAIT)
            time.sleep(0.5)  # still inside when the program ends
            say("callback ended")
    apis = [started(make(), Slow()), started(make(), Slow())]
    for _ in apis:
        assert inside.acquire(timeout=WAIT)
    def release_all():
        time.sleep(0.1)  # the exit handler is inside the first one's Release by now
        for api in apis:
            try:
                api.Release()
            except ReferenceError:
                pass
    threading.Thread(target=release_all, daemon=True).start()
    say("exiting")
    exiting.set()
    """, ["exiting", "callback ended", "callback ended"])

# A daemon thread's Release begins as the program ends, while the callback still
# runs: the interpreter must not finish under it.
for length in (0.03, 0.05, 0.07, 0.09, 0.11, 0.13, 0.15):
    case(f"a daemon thread releases while a {length} s callback runs", f"""\
        inside = threading.Event()
        class Slow(Spi):
            def OnFrontConnected(self):
                inside.set()
                exiting.wait(WAIT)
                time.sleep({length})
                say("callback ended")
        api = started(make(), Slow())
        assert inside.wait(WAIT)
        def release():
            try:
                api.Release()
            except ReferenceError:  # the exit handler took it first
                pass
        threading.Thread(target=release, daemon=True).start()
        say("exiting")
        exiting.set()
        """, ["exiting", "callback ended"])

# Daemon threads that use the module in a loop while the interpreter finishes.
LOOPS = {
    "make and drop structures": "g.CVeloZephReqUserLoginField()",
    "set and read a field": "field.Password = 'abc'; field.Password",
    "call an API method": "api.ReqUserLogin(field, 1)",
}
for what, statement in LOOPS.items():
    case(f"daemon threads {what}", f"""\
        api = make()
        def loop():
            field = g.CVeloZephReqUserLoginField()
            running.release()
            try:
                while True:
                    {statement}
            except ReferenceError:  # the API object, released at exit
                pass
        running = threading.Semaphore(0)
        for _ in range(4):
            threading.Thread(target=loop, daemon=True).start()
        for _ in range(4):
            assert running.acquire(timeout=WAIT)
        time.sleep(0.05)  # lets the loops run a while before the end
        say("exiting")
        """, ["exiting"])

# A Release begun elsewhere whose callback does not return: the exit handler
# gives up waiting after its bound, says so, and the program ends all the same.
case("a callback that does not return", """\
    inside = threading.Event()
    class Stuck(Spi):
        def OnFrontConnected(self):
            inside.set()
            threading.Event().wait()
    api = started(make(), Stuck())
    assert inside.wait(WAIT)
    threading.Thread(target=api.Release, daemon=True).start()
    time.sleep(0.2)  # the daemon thread's Release has begun
    say("exiting")
    """, ["exiting"], modules=["ordergate"])

MARKERS = {"exiting", "callback ended", "released by __del__"}


def run(module, body):
    program = PRELUDE[module] + COMMON + body
    # The programs' own bound is the guard; this one ends a program that hangs.
    return subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                          timeout=4 * waiting.GUARD)


@pytest.fixture(scope="module")
def outcomes():
    with ThreadPoolExecutor(max_workers=8) as pool:
        futures = {key: pool.submit(run, key[1], body) for key, (body, _) in CASES.items()}
        yield futures
        for future in futures.values():
            future.cancel()


@pytest.mark.parametrize("key", list(CASES), ids=[f"{m}: {n}" for n, m in CASES])
def test_the_program_ends_cleanly(key, outcomes):
    done = outcomes[key].result()
    printed = [line for line in done.stdout.splitlines() if line in MARKERS]
    signs = [sign for sign in ("Fatal Python error", "terminate called", "Traceback", "ThreadSanitizer",
                               "AddressSanitizer", "runtime error") if sign in done.stderr]
    given_up = "did not end" in done.stderr
    if (done.returncode != 0 or printed != CASES[key][1] or signs
            or given_up != (key[0] == "a callback that does not return")):
        pytest.fail(f"status {done.returncode}, printed {printed}, expected {CASES[key][1]}\n"
                    f"stdout:\n{done.stdout}\nstderr:\n{done.stderr}", pytrace=False)
