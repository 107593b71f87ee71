"""Programs that simply end while other threads still use a module: each must
end with status 0, without a fatal error or a sanitizer report, and with the
lines it printed in their order. For each of the three modules:

- two API objects that nothing but the exit handler releases: it releases
  both (their callback objects are dropped);
- a callback of a second API object due while the exit handler waits in the
  Release of the first: it must not reach Python once the exit has begun;
- a callback object's __del__ that releases another API object while the
  exit handler releases the first;
- a daemon thread releasing one API object while the exit handler waits in
  the Release of another, whose callback is still running;
- a daemon thread's Release begun just before the end, while the API's thread
  is inside a callback (the window moves with the machine: a spread of
  callback lengths);
- daemon threads making and dropping structures, setting and reading a field,
  or calling an API method while the interpreter finishes.

- a callback blocked for ever (in a full bounded queue) as the program ends:
  the exit handler's own Release of its object is given up at the exit's
  bound, with one line on standard error, and the program still ends cleanly;
- a supervisor thread that keeps replacing its released API object: the
  factory refuses once the exit has begun, so the exit ends;
- a forked child that ends with sys.exit: the parent's object raises there and
  is passed over at the child's exit, while the child's own object works;
- a callback object whose "this" lookup releases the API object in the middle
  of RegisterSpi, which must then raise instead of calling into it;
- SIGINT while the main thread waits in Join: Join raises KeyboardInterrupt,
  a second Join waits again, and Release waits for neither.

And once: a Release begun elsewhere whose callback does not return is given up
in the same way; and a callback blocked in each of the three modules at once:
their exit handlers share one deadline, so the exit waits the bound once.

The programs run side by side, each in an interpreter of its own (started
once for the whole file); every wait in them and for them is bounded."""
import os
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

# Each case: its program's body, the lines it must print (in order), whether
# the exit handler gives up on a Release there (its line on standard error),
# and the environment it adds; it runs for every module or once.
CASES = {}


def case(name, body, printed, modules=MODULES, gives_up=False, env=None):
    for module in modules:
        CASES[(name, module)] = (textwrap.dedent(body), printed, gives_up, env or {})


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

# Nothing but the exit handler releases the two API objects: it releases each
# (in the order they were made), and dropping their callback objects shows it.
case("the exit handler releases every API object left", """\
    class Saying(Spi):
        def __init__(self, name):
            super().__init__()
            self.name = name
        def __del__(self):
            say(self.name + " dropped")
    first, second = make(), make()
    first.RegisterSpi(Saying("first"))
    second.RegisterSpi(Saying("second"))
    say("exiting")
    """, ["exiting", "first dropped", "second dropped"])

# The exit handler waits in the Release of the first API object, whose callback
# is slow, while the second one's front closes its connection: the second's
# OnFrontDisconnected must not reach Python, as the exit has begun.
case("no callback once the exit has begun", """\
    inside, connected, closed = threading.Event(), threading.Event(), threading.Event()
    class Slow(Spi):
        def OnFrontConnected(self):
            inside.set()
            exiting.wait(WAIT)
            closed.wait(WAIT)
            time.sleep(0.5)  # lets the second one's callback run, were it to
    class Second(Spi):
        def OnFrontConnected(self):
            connected.set()
        def OnFrontDisconnected(self, reason):
            say("the second one's callback ran")
    first = started(make(), Slow())
    assert inside.wait(WAIT)
    second_listener = socket.socket()
    second_listener.bind(("127.0.0.1", 0))
    second_listener.listen(1)
    second = make()
    second.RegisterSpi(Second())
    second.RegisterFront("tcp://127.0.0.1:%d" % second_listener.getsockname()[1])
    second.Init()
    assert connected.wait(WAIT)
    connection, _ = second_listener.accept()
    def close():
        # Once the main thread has ended, the interpreter runs the exit functions.
        deadline = time.monotonic() + WAIT
        while threading.main_thread().is_alive() and time.monotonic() < deadline:
            time.sleep(0.001)
        time.sleep(0.1)  # lets the exit handler get under way
        connection.close()
        closed.set()
    threading.Thread(target=close, daemon=True).start()
    say("exiting")
    exiting.set()
    """, ["exiting"])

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

# The exit's bound for the programs whose handler must give up a Release:
# short, so that they end soon (the setting the README names).
EXIT_BOUND = 2
SHORT_EXIT = {"VELO_EXIT_WAIT_SECONDS": str(EXIT_BOUND)}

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
    """, ["exiting"], modules=["ordergate"], gives_up=True, env=SHORT_EXIT)

# The program's own callback hands answers to the main thread through a
# bounded queue; the main thread stops taking them and ends while the API's
# thread is blocked in put(). The exit handler's own Release of that object
# cannot end: it is given up at the bound, and the program ends.
case("a callback blocked in a full bounded queue", """\
    import queue
    answers = queue.Queue(maxsize=1)
    class Feeding(Spi):
        def OnFrontConnected(self):
            answers.put("connected")
            while True:
                answers.put("nobody takes these")
    api = started(make(), Feeding())
    assert answers.get(timeout=WAIT) == "connected"
    say("exiting")
    """, ["exiting"], gives_up=True, env=SHORT_EXIT)

# The same in all three modules at once: their exit handlers share one
# deadline, so the program waits the bound once, not three times. The last
# exit function (registered first) says how long the exit took.
ALL_THREE = "a callback blocked in a full bounded queue of each module"
case(ALL_THREE, """\
    import atexit, queue
    import quotegate, depthgate
    atexit.register(lambda: say("the exit took %.2f s" % (time.monotonic() - ending)))
    def feeding(spi_class, answers):
        class Feeding(spi_class):
            def OnFrontConnected(self):
                answers.put("connected")
                while True:
                    answers.put("nobody takes these")
        return Feeding()
    for maker, spi_class in ((make, Spi), (quotegate.CVeloZephXMdApi.CreateZephXMdApi, quotegate.CVeloZephXMdSpi),
                             (depthgate.CVeloZephLev2MdApi.CreateZephLev2MdApi, depthgate.CVeloZephLev2MdSpi)):
        answers = queue.Queue(maxsize=1)
        started(maker(), feeding(spi_class, answers))
        assert answers.get(timeout=WAIT) == "connected"
    say("exiting")
    ending = time.monotonic()
    """, ["exiting"], modules=["ordergate"], gives_up=True, env=SHORT_EXIT)

# A supervisor thread replaces its API object whenever the object raises
# ReferenceError (it was released, at exit among others): once the exit has
# begun, the factory refuses, so the exit ends.
case("a supervisor thread that keeps making API objects", """\
    spi = Spi()
    running = threading.Semaphore(0)
    def supervise():
        try:
            while True:
                try:
                    api = started(make(), spi)
                    running.release()
                    while True:
                        api.RegisterSpi(spi)
                except ReferenceError:  # released: replaced by a new one
                    pass
        except RuntimeError as refused:
            assert "finishing" in str(refused), refused
    for _ in range(2):
        threading.Thread(target=supervise, daemon=True).start()
    for _ in range(2):
        assert running.acquire(timeout=WAIT)
    say("exiting")
    """, ["exiting"])

# A child forked from a program with a started API object: the parent's object
# raises there, the child's own object works, and the child's end skips the
# parent's object instead of waiting for threads only the parent has.
case("a forked child that ends with sys.exit", """\
    import os
    connected = threading.Semaphore(0)
    class Connected(Spi):
        def OnFrontConnected(self):
            connected.release()
    api = started(make(), Connected())
    assert connected.acquire(timeout=WAIT)
    pid = os.fork()
    if pid == 0:
        try:
            api.RegisterFront(front)
        except RuntimeError as refused:
            say("child: the parent's object refused" if "parent" in str(refused) else repr(refused))
        own = started(make(), Connected())
        if connected.acquire(timeout=WAIT):
            say("child: its own object connected")
        own.Release()
        sys.exit(0)
    deadline = time.monotonic() + WAIT
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            say("child hung")
            break
        time.sleep(0.01)  # polls the child's end
    else:
        say("child ended")
    say("exiting")
    """, ["child: the parent's object refused", "child: its own object connected", "child ended",
          "exiting"])

# Converting RegisterSpi's callback argument runs the program's code (its
# "this" lookup), which releases the API object: RegisterSpi must then raise
# instead of calling into the released object.
case("a callback object whose lookup releases the API object", """\
    api = make()
    class Releasing(Spi):
        armed = False
        def __getattribute__(self, name):
            if name == "this" and type(self).armed:
                type(self).armed = False
                api.Release()
            return super().__getattribute__(name)
    spi = Releasing()
    Releasing.armed = True
    try:
        api.RegisterSpi(spi)
        say("registered with a released object")
    except ReferenceError:
        say("refused")
    say("exiting")
    """, ["refused", "exiting"])

# Ctrl-C while the main thread waits in Join: Join raises KeyboardInterrupt
# and leaves cleanly, so a second Join waits (and is interrupted) again and
# the Release after them does not wait for either. The watchdog ends a Join
# that does not react.
case("SIGINT while the main thread waits in Join", """\
    import os, signal
    api = started(make(), Spi())
    joining = threading.Semaphore(0)
    def interrupt():
        for _ in range(2):
            assert joining.acquire(timeout=WAIT)
            time.sleep(0.2)  # lets the main thread get into Join
            os.kill(os.getpid(), signal.SIGINT)
    def watchdog():
        time.sleep(WAIT)  # a Join that ignores the signal ends here
        say("watchdog")
        api.Release()
    threading.Thread(target=interrupt, daemon=True).start()
    threading.Thread(target=watchdog, daemon=True).start()
    for _ in range(2):
        try:
            joining.release()
            api.Join()
            say("Join returned")
        except KeyboardInterrupt:
            say("interrupted")
    api.Release()
    say("released")
    say("exiting")
    """, ["interrupted", "interrupted", "released", "exiting"])

MARKERS = {"exiting", "callback ended", "first dropped", "second dropped", "the second one's callback ran", "released by __del__", "refused", "registered with a released object",
           "interrupted", "Join returned", "watchdog", "released", "child hung", "child ended",
           "child: the parent's object refused", "child: its own object connected"}


# The environment the programs start from, read once: pytest changes its own
# variables in os.environ while the programs start on other threads.
ENVIRONMENT = dict(os.environ)


def run(module, body, env):
    program = PRELUDE[module] + COMMON + body
    # The programs' own bound is the guard; this one ends a program that hangs.
    try:
        return subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                              timeout=4 * waiting.GUARD, env={**ENVIRONMENT, **env})
    except subprocess.TimeoutExpired as hung:
        text = [out.decode(errors="replace") if isinstance(out, bytes) else out or "" for out in (hung.stdout, hung.stderr)]
        return subprocess.CompletedProcess(hung.cmd, "hung", *text)


@pytest.fixture(scope="module")
def outcomes():
    with ThreadPoolExecutor(max_workers=8) as pool:
        futures = {key: pool.submit(run, key[1], body, env) for key, (body, _, _, env) in CASES.items()}
        yield futures
        for future in futures.values():
            future.cancel()


@pytest.mark.parametrize("key", list(CASES), ids=[f"{m}: {n}" for n, m in CASES])
def test_the_program_ends_cleanly(key, outcomes):
    done = outcomes[key].result()
    printed = [line for line in done.stdout.splitlines() if line in MARKERS]
    # ThreadSanitizer's note on a forked child's thread that gets the id of a
    # parent's thread (which the child does not have) is its own bookkeeping, no report.
    stderr = "\n".join(line for line in done.stderr.splitlines() if "ThreadSanitizer: dup thread" not in line)
    signs = [sign for sign in ("Fatal Python error", "terminate called", "Traceback", "ThreadSanitizer",
                               "AddressSanitizer", "runtime error") if sign in stderr]
    given_up = "did not end" in done.stderr
    _, expected, gives_up, _ = CASES[key]
    if done.returncode != 0 or printed != expected or signs or given_up != gives_up:
        pytest.fail(f"status {done.returncode}, printed {printed}, expected {expected}\n"
                    f"stdout:\n{done.stdout}\nstderr:\n{done.stderr}", pytrace=False)


def test_the_modules_share_the_exit_bound(outcomes):
    done = outcomes[(ALL_THREE, "ordergate")].result()
    gave_up = [line.split(":")[0] for line in done.stderr.splitlines() if "did not end" in line]
    took = [float(line.split()[3]) for line in done.stdout.splitlines() if line.startswith("the exit took")]
    # Each handler names its class; waits added up would take three bounds.
    assert sorted(gave_up) == ["CVeloZephLev2MdApi", "CVeloZephTraderApi", "CVeloZephXMdApi"], done.stderr
    assert len(took) == 1 and took[0] < 2 * EXIT_BOUND, done.stdout
