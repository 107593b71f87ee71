"""Programs that simply end while other threads still use a module: each must
end with its own status (0 but where it ends with another), without a fatal
error or a sanitizer report, and with the lines it printed in their order. For each of the three modules:

- two API objects that nothing but the exit handler releases: it releases
  both (their callback objects are dropped);
- a callback of a second API object due while the exit handler waits in the
  Release of the first: it must not reach Python once the exit has begun;
- a callback object's __del__ that releases another API object while the
  exit handler releases the first;
- a daemon thread releasing one API object while the exit handler waits in
  the Release of another, whose callback is still running;
- the same with a daemon thread's Release begun once the exit has begun and
  the bound far away: the exit ends as its last Release ends, each Release's
  end waking every wait;
- a daemon thread's Release begun just before the end, while the API's thread
  is inside a callback (the window moves with the machine: a spread of
  callback lengths);
- daemon threads making and dropping structures, setting and reading a field,
  or calling an API method while the interpreter finishes.

- a callback blocked for ever (in a full bounded queue) as the program ends:
  the exit handler's own Release of its object is given up at the exit's
  bound, with one line on standard error, and the program still ends cleanly,
  with the status it chose (sys.exit(3));
- a supervisor thread that keeps replacing its released API object: the
  factory refuses once the exit has begun, so the exit ends;
- a forked child that ends with sys.exit: the parent's object raises there and
  is passed over at the child's exit, while the child's own object works;
- a callback object whose "this" lookup releases the API object in the middle
  of RegisterSpi, which must then raise instead of calling into it;
- SIGINT while the main thread waits in Join: Join raises KeyboardInterrupt,
  a second Join waits again, and Release waits for neither;
- a callback object's __del__, run by the exit handler's drops, that joins
  another live API object (Join returns -1 at once on the exit's thread), or
  releases one whose callback does not return (the handler's bounded way);
- once the handler has given up at the bound: a Join that was waiting on
  another thread as the exit began has answered -1, and a Release begun in a
  later exit function says so and leaves its object as it stands;
- a forked child of a program whose Release is under way: the child waits
  for none of its parent's Releases;
- an argument whose "this" answers differently from one lookup to the next
  (Release, delete and disown of a callback object, a callback class
  function, RegisterSpi): each is looked up once, and one with no pointer
  object is a TypeError at once;
- a callback object of which only the pointer object was kept: RegisterSpi
  and a callback class function refuse it, its Python object being gone;
- the exit's bound set to 0 (no waiting at all), and to something that is
  no number of seconds, text after a number too (one line, and the bound of
  30 s).

And once: a Release begun elsewhere whose callback does not return is given up
in the same way; a callback blocked in each of the three modules at once:
their exit handlers share one deadline, so the exit waits the bound once, and
the handlers that begin after it say that the bound was spent before they
began; an exit function that joins an API object of a module whose handler
runs later.

Each line a handler writes names the bound in force.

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
import os, socket, sys, tempfile, threading, time
from front import ports
WAIT = {waiting.GUARD!r}
# The listener takes a port as the test fronts do (front/ports.py): one at
# which no other live test's clients may still knock (a test of Releases at
# the retry sends hundreds to a port it claimed and closed).
# Nothing here accepts: a few hundred strays all the same would fill a short
# queue, and the program's own API could then never connect.
listener = ports.bind_claimed(socket.socket, "127.0.0.1", 0)
listener.listen(socket.SOMAXCONN)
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
def await_child(pid):
    deadline = time.monotonic() + WAIT
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            say("child hung")
            return
        time.sleep(0.01)  # polls the child's end
    say("child ended")
"""

# Each case: its program's body, the lines it must print (in order), whether
# the exit handler gives up on a Release there (its line on standard error),
# and the environment it adds; it runs for every module or once.
CASES = {}


def case(name, body, printed, modules=MODULES, gives_up=False, env=None, said=None, status=0):
    """`said`: the module's lines on standard error, a piece of each in order
    (by default, any number when it gives up, none otherwise); `status`: the
    program's own exit status, which it must end with."""
    for module in modules:
        CASES[(name, module)] = (textwrap.dedent(body), printed, gives_up, env or {}, said, status)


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
# A second API object, connected to a listener of its own, whose end of the
# connection the program holds (`connection`); its OnFrontDisconnected says so
# if it reaches Python.
SECOND_CONNECTED = """\
    connected = threading.Event()
    class Second(Spi):
        def OnFrontConnected(self):
            connected.set()
        def OnFrontDisconnected(self, reason):
            say("the second one's callback ran")
    second_listener = ports.bind_claimed(socket.socket, "127.0.0.1", 0)
    second_listener.listen(socket.SOMAXCONN)
    second = make()
    second.RegisterSpi(Second())
    second.RegisterFront("tcp://127.0.0.1:%d" % second_listener.getsockname()[1])
    second.Init()
    assert connected.wait(WAIT)
    connection, _ = second_listener.accept()
"""
case("no callback once the exit has begun", """\
    inside, closed = threading.Event(), threading.Event()
    class Slow(Spi):
        def OnFrontConnected(self):
            inside.set()
            exiting.wait(WAIT)
            closed.wait(WAIT)
            time.sleep(0.5)  # lets the second one's callback run, were it to
    first = started(make(), Slow())
    assert inside.wait(WAIT)
""" + SECOND_CONNECTED + """\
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

# The exit ends as soon as its last Release ends, whoever else waits for one:
# the handler waits in the Release of `a` while a daemon thread's Release of
# `b`, begun once the exit has begun, waits too (the handler releases `first`
# before them, and dropping its callback object tells the thread; the thread
# begins once `a`'s Release waits, so that the two waits come in that order).
# The callbacks are let go one after the other, `b`'s first, so that each end
# finds both waiting. The bound is far longer than the program may take (the
# subprocess's time-out): an exit that waits for its bound hangs. The last exit
# function says how long after the last callback was let go the exit ended.
LONG_EXIT = {"VELO_EXIT_WAIT_SECONDS": str(20 * waiting.GUARD)}
LAST_RELEASE = "the exit's last Release ends"
case(LAST_RELEASE, """\
    import atexit
    let_go = []
    atexit.register(lambda: say("the exit ended %.2f s after the last callback was let go"
                                % (time.monotonic() - let_go[-1])))
    inside, exit_begun = threading.Semaphore(0), threading.Event()
    class Telling(Spi):
        def __del__(self):
            exit_begun.set()
    class Held(Spi):
        def __init__(self, released):
            super().__init__()
            self.released = released
        def OnFrontConnected(self):
            inside.release()
            self.released.wait(WAIT)
    release_a, release_b = threading.Event(), threading.Event()
    held_a, held_b = Held(release_a), Held(release_b)
    first = make()
    first.RegisterSpi(Telling())
    a, b = started(make(), held_a), started(make(), held_b)
    for _ in range(2):
        assert inside.acquire(timeout=WAIT)
    def until_refused(api, spi):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:  # until its Release has begun
            try:
                api.RegisterSpi(spi)
            except ReferenceError:
                break
            time.sleep(0.001)
        time.sleep(0.1)  # lets that Release get into its wait
    def release_b_at_exit():
        if exit_begun.wait(WAIT):
            until_refused(a, held_a)
            b.Release()
    def let_go_in_turn():
        until_refused(b, held_b)
        release_b.set()
        time.sleep(0.2)  # lets the waits that b's end wakes wait again
        let_go.append(time.monotonic())
        release_a.set()
    threading.Thread(target=release_b_at_exit, daemon=True).start()
    threading.Thread(target=let_go_in_turn, daemon=True).start()
    say("exiting")
    """, ["exiting"], env=LONG_EXIT)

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

# A callback that does not return once it has begun (inside is set then).
STUCK = """\
    inside = threading.Event()
    class Stuck(Spi):
        def OnFrontConnected(self):
            inside.set()
            threading.Event().wait()
"""

# A Release begun elsewhere whose callback does not return: the exit handler
# gives up waiting after its bound, says so, and the program ends all the same.
case("a callback that does not return", STUCK + """\
    api = started(make(), Stuck())
    assert inside.wait(WAIT)
    threading.Thread(target=api.Release, daemon=True).start()
    time.sleep(0.2)  # the daemon thread's Release has begun
    say("exiting")
    """, ["exiting"], modules=["ordergate"], gives_up=True, env=SHORT_EXIT)

# The program's own callback hands answers to the main thread through a
# bounded queue; the main thread stops taking them and ends while the API's
# thread is blocked in put(). The exit handler's own Release of that object
# cannot end: it is given up at the bound, and the program ends. The callback
# holds no reference to its callback object, which the handler must then not
# drop: the callback is still running inside it.
BLOCKED_IN_QUEUE = """\
    import queue
    answers = queue.Queue(maxsize=1)
    def feed():
        answers.put("connected")
        while True:
            answers.put("nobody takes these")
    class Feeding(Spi):
        OnFrontConnected = staticmethod(feed)
        def __del__(self):
            say("the running callback's object dropped")
    api = started(make(), Feeding())
    assert answers.get(timeout=WAIT) == "connected"
    say("exiting")
"""
case("a callback blocked in a full bounded queue", BLOCKED_IN_QUEUE, ["exiting"], gives_up=True, env=SHORT_EXIT)

# The same in a program that ends with a status of its own: the handler that
# gave up leaves that status as it is.
case("a callback blocked for ever as the program exits with status 3", BLOCKED_IN_QUEUE + "    sys.exit(3)\n",
     ["exiting"], gives_up=True, env=SHORT_EXIT, status=3)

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
    await_child(pid)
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
    import signal
    # Python's own Ctrl-C, also where the program was started with SIGINT
    # ignored (by a shell, in the background), which it would then inherit.
    signal.signal(signal.SIGINT, signal.default_int_handler)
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

# The exit handler drops the callback objects of the first API object; the
# __del__ that runs then, on the exit's own thread, joins the second one, which
# only the handler itself would release: Join returns -1 at once.
case("a __del__ joins another API object", """\
    first, second = make(), started(make(), Spi())
    class Joining(Spi):
        def __del__(self):
            say("Join gave %d" % second.Join())
    first.RegisterSpi(Joining())
    say("exiting")
    """, ["exiting", "Join gave -1"])

# The same __del__ releases the second API object, whose callback does not
# return: that Release goes the handler's bounded way and is given up at the
# deadline, in one line; the handler gives up on it too, and names it no more.
case("a __del__ releases an API object whose callback does not return", STUCK + """\
    first = make()
    second = started(make(), Stuck())
    assert inside.wait(WAIT)
    class Releasing(Spi):
        def __del__(self):
            second.Release()
            say("released by __del__")
    first.RegisterSpi(Releasing())
    say("exiting")
    """, ["exiting", "released by __del__"], gives_up=True, env=SHORT_EXIT,
     said=["a Release did not end within the exit's bound of 2 s"])

# The exit functions below are registered before the first API object is made,
# and so before the module's exit handler: they run after it, once it has given
# up on the first object's Release at the bound.
#
# A Join that a daemon thread began before the exit, on a second object that no
# one releases, answers -1 at the exit's deadline: the exit function finds the
# answer there.
case("a Join waiting as the exit begins", STUCK + """\
    import atexit, queue
    joined = queue.Queue()
    def report():
        try:
            say("Join gave %d" % joined.get(timeout=WAIT))
        except queue.Empty:
            say("Join still waiting")
    atexit.register(report)
    first = started(make(), Stuck())
    assert inside.wait(WAIT)
    second = started(make(), Spi())
    joining = threading.Event()
    def join():
        joining.set()
        joined.put(second.Join())
    threading.Thread(target=join, daemon=True).start()
    assert joining.wait(WAIT)
    time.sleep(0.2)  # lets the thread get into Join before the exit begins
    say("exiting")
    """, ["exiting", "Join gave -1"], gives_up=True, env=SHORT_EXIT)

# A Release that begins once the bound is spent leaves its object as it stands:
# the object still takes calls, and the handler's line, which named the object
# when it gave up, stays the only one.
case("a Release begun once the bound is spent", STUCK + """\
    import atexit
    def release_late():
        second.Release()
        try:
            second.RegisterFront(front)
            say("left as it stands")
        except ReferenceError:
            say("released after the bound")
    atexit.register(release_late)
    first = started(make(), Stuck())
    assert inside.wait(WAIT)
    second = make()
    say("exiting")
    """, ["exiting", "left as it stands"], gives_up=True, env=SHORT_EXIT,
     said=["the Releases did not end within the exit's bound of 2 s"])

# A program forks while a daemon thread's Release waits for a callback: the
# child has no such Release, so its exit waits for nothing.
case("a forked child of a program whose Release is under way", """\
    inside, let_go = threading.Event(), threading.Event()
    class Held(Spi):
        def OnFrontConnected(self):
            inside.set()
            let_go.wait(WAIT)
    api = started(make(), Held())
    assert inside.wait(WAIT)
    releasing = threading.Thread(target=api.Release, daemon=True)
    releasing.start()
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:  # until the Release has begun: the object refuses
        try:
            api.RegisterFront(front)
        except ReferenceError:
            break
        time.sleep(0.001)
    pid = os.fork()
    if pid == 0:
        sys.exit(0)
    await_child(pid)
    let_go.set()
    releasing.join(WAIT)
    say("exiting")
    """, ["child ended", "exiting"], env=SHORT_EXIT)

# Release of an object whose "this" releases the API object at its second
# lookup: looked up once, it is released once.
case("Release of an object whose second lookup releases it", """\
    api = make()
    class Twice:
        looks = 0
        @property
        def this(self):
            Twice.looks += 1
            if Twice.looks == 2:
                api.Release()
            return api.this
    type(api).Release(Twice())
    say("looked up %d time(s)" % Twice.looks)
    say("exiting")
    """, ["looked up 1 time(s)", "exiting"])

# The lookups of the shapes below answer: first nothing, then one callback
# object, then another. Looked up once, the argument has no pointer object.
SHIFTY = """\
    class Shifty:
        looks = 0
        def __init__(self, *answers):
            self.answers = answers
        @property
        def this(self):
            Shifty.looks += 1
            if Shifty.looks == 1:
                raise AttributeError("this")
            return self.answers[min(Shifty.looks, len(self.answers)) - 2]()
    def outcome(call, *args):
        try:
            call(*args)
            say("done")
        except TypeError:
            say("refused")
        say("looked up %d time(s)" % Shifty.looks)
"""

# Deleting it: the registration check would read a spare callback object and
# the deletion the registered one, whose later callbacks would reach freed memory.
case("deleting a callback object whose lookup answers differently", SHIFTY + """\
    connected, gone = threading.Event(), threading.Event()
    class Registered(Spi):
        def OnFrontConnected(self):
            connected.set()
        def OnFrontDisconnected(self, reason):
            gone.set()
    registered, spare = Registered(), Spi()
    api = started(make(), registered)
    assert connected.wait(WAIT)
    outcome(Spi.__swig_destroy__, Shifty(lambda: spare.this, lambda: registered.this))
    connection, _ = listener.accept()
    connection.close()
    say("a later callback came" if gone.wait(WAIT) else "no later callback")
    say("exiting")
    """, ["refused", "looked up 1 time(s)", "a later callback came", "exiting"])

# A callback class function: its first conversion would find a callback object
# that its check, after the other arguments, deletes (and answers with another).
# Level 2's callback class functions do nothing and look nothing up.
CALLBACK_FUNCTION = SHIFTY + """\
    class Victim(Spi):
        def OnFrontConnected(self):
            say("the deleted callback object was called")
    victim, other = Victim(), Spi()
    def delete_victim():
        Spi.__swig_destroy__(victim)
        return other.this
    outcome(Spi.OnFrontConnected, Shifty(lambda: victim.this, delete_victim))
    say("exiting")
    """
case("a callback class function whose lookup deletes the callback object", CALLBACK_FUNCTION,
     ["refused", "looked up 1 time(s)", "exiting"], modules=["ordergate", "quotegate"])
case("a callback class function whose lookup deletes the callback object", CALLBACK_FUNCTION,
     ["done", "looked up 0 time(s)", "exiting"], modules=["depthgate"])

# RegisterSpi, and disown, of an object whose lookup makes a callback object
# that nothing but the lookup holds: were it looked up again, the callback
# object would be gone before it is read.
DISOWN = 'getattr(sys.modules["_" + g.__name__], "disown_" + Spi.__name__)'
for what, call in (("RegisterSpi", "make().RegisterSpi"), ("disown", DISOWN)):
    case(f"{what} of a callback object that only its lookup holds",
         SHIFTY + f"    outcome({call}, Shifty(lambda: Spi().this))\n    say('exiting')\n",
         ["refused", "looked up 1 time(s)", "exiting"])

# A callback object of which the program kept only the pointer object
# (`Sub().this`): its Python object is gone, which RegisterSpi and a callback
# class function must not reach (the native object only borrowed it).
GONE = """\
    import gc
    class Sub(Spi):
        def OnFrontConnected(self):
            say("the gone object was called")
    pointer = Sub().this
    gc.collect()
    api = make()
    for call in (api.RegisterSpi, Spi.OnFrontConnected):
        try:
            call(pointer)
            say("done")
        except ReferenceError:
            say("refused")
    say("exiting")
    """
case("a callback object kept by its pointer object alone", GONE, ["refused", "refused", "exiting"],
     modules=["ordergate", "quotegate"])
case("a callback object kept by its pointer object alone", GONE, ["refused", "done", "exiting"],
     modules=["depthgate"])

# An exit function registered between two modules' first API objects runs
# after the handler of the later one has begun the exit, and before the
# handler of the earlier one: its Join, on the exit's thread, returns at once.
case("an exit function joins an API object of a module whose handler runs later", """\
    import atexit, quotegate
    other = started(quotegate.CVeloZephXMdApi.CreateZephXMdApi(), quotegate.CVeloZephXMdSpi())
    atexit.register(lambda: say("Join gave %d" % other.Join()))
    api = make()
    say("exiting")
    """, ["exiting", "Join gave -1"], modules=["ordergate"])

# The exit's bound: 0 waits for nothing (the handler releases nothing and says
# what it left); a setting that is no number of seconds, text after a number
# among them, gives one line and 30 s.
LIVE_OBJECT = """\
    api = make()
    say("exiting")
    """
case("the exit's bound set to 0", LIVE_OBJECT, ["exiting"], gives_up=True, env={"VELO_EXIT_WAIT_SECONDS": "0"},
     said=["the exit's bound of 0 s lets the handler wait for nothing; left as they stand: 1 API object not released"])
for setting in ("two", "-1", "1e9", "nan", "0s", "1.5 s"):
    case(f"the exit's bound set to {setting}", LIVE_OBJECT, ["exiting"], modules=["ordergate"],
         env={"VELO_EXIT_WAIT_SECONDS": setting},
         said=[f"VELO_EXIT_WAIT_SECONDS={setting} is no number of seconds from 0 to 86400: the exit's bound is 30 s"])

MARKERS = {"exiting", "the gone object was called", "callback ended", "first dropped", "second dropped", "the second one's callback ran", "released by __del__", "refused", "registered with a released object",
           "interrupted", "Join returned", "watchdog", "released", "child hung", "child ended",
           "child: the parent's object refused", "child: its own object connected",
           "the running callback's object dropped", "Join gave -1", "Join gave 0", "refused", "done",
           "a later callback came", "no later callback", "the deleted callback object was called",
           "Join still waiting", "left as it stands", "released after the bound"} | {
    f"looked up {n} time(s)" for n in range(4)}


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


def trouble(stderr):
    """The signs of a fatal error, an uncaught exception or a sanitizer report
    in a program's standard error."""
    # ThreadSanitizer's note on a forked child's thread that gets the id of a
    # parent's thread (which the child does not have) is its own bookkeeping, no report.
    stderr = "\n".join(line for line in stderr.splitlines() if "ThreadSanitizer: dup thread" not in line)
    return [sign for sign in ("Fatal Python error", "terminate called", "Traceback", "ThreadSanitizer",
                              "AddressSanitizer", "runtime error") if sign in stderr]


def handler_lines(stderr):
    """The lines the modules' exit handlers wrote on standard error."""
    return [line for line in stderr.splitlines() if "at exit, " in line or "VELO_EXIT_WAIT_SECONDS" in line]


@pytest.fixture(scope="module")
def outcomes():
    with ThreadPoolExecutor(max_workers=8) as pool:
        futures = {key: pool.submit(run, key[1], body, env) for key, (body, _, _, env, _, _) in CASES.items()}
        yield futures
        for future in futures.values():
            future.cancel()


@pytest.mark.parametrize("key", list(CASES), ids=[f"{m}: {n}" for n, m in CASES])
def test_the_program_ends_cleanly(key, outcomes):
    done = outcomes[key].result()
    printed = [line for line in done.stdout.splitlines() if line in MARKERS]
    signs = trouble(done.stderr)
    _, expected, gives_up, env, said, status = CASES[key]
    ours = handler_lines(done.stderr)
    if said is not None:
        lines_fit = len(ours) == len(said) and all(piece in line for piece, line in zip(said, ours))
    elif gives_up:
        # Each line names the bound in force.
        bound = float(env["VELO_EXIT_WAIT_SECONDS"])
        lines_fit = bool(ours) and all(f"bound of {bound:g} s" in line for line in ours)
    else:
        lines_fit = not ours
    if done.returncode != status or printed != expected or signs or not lines_fit:
        pytest.fail(f"status {done.returncode} (expected {status}), printed {printed}, expected {expected}, "
                    f"lines {ours}, expected {said if said is not None else 'some' if gives_up else 'none'}\n"
                    f"stdout:\n{done.stdout}\nstderr:\n{done.stderr}", pytrace=False)


def test_the_modules_share_the_exit_bound(outcomes):
    done = outcomes[(ALL_THREE, "ordergate")].result()
    gave_up = {line.split(":")[0]: line for line in done.stderr.splitlines() if "at exit, " in line}
    took = [float(line.split()[3]) for line in done.stdout.splitlines() if line.startswith("the exit took")]
    # Each handler names its class; waits added up would take three bounds.
    assert sorted(gave_up) == ["CVeloZephLev2MdApi", "CVeloZephTraderApi", "CVeloZephXMdApi"], done.stderr
    assert len(took) == 1 and took[0] < 2 * EXIT_BOUND, done.stdout
    # The handler registered last runs first and waits; the others begin once the
    # bound is spent, and say so of their own objects, whose callbacks they did not wait for.
    assert "did not end" in gave_up["CVeloZephLev2MdApi"], done.stderr
    for other in ("CVeloZephXMdApi", "CVeloZephTraderApi"):
        assert "spent before this module's handler began; left as they stand: 1 API object not released" \
            in gave_up[other], done.stderr


@pytest.mark.parametrize("module", MODULES)
def test_the_exit_ends_as_its_last_release_ends(module, outcomes):
    done = outcomes[(LAST_RELEASE, module)].result()
    took = [float(line.split()[3]) for line in done.stdout.splitlines()
            if line.startswith("the exit ended")]
    # Its bound is 20 guards; a program that waits for it does not end at all here.
    assert done.returncode == 0 and len(took) == 1 and took[0] < waiting.GUARD, \
        f"status {done.returncode}\nstdout:\n{done.stdout}\nstderr:\n{done.stderr}"
