"""A callback object's Python object, which its native object only borrows:
nothing reaches it once it is gone, and it is not taken for gone while it is
there. For each of the three modules, a program (in the interpreter of its
own, as the exit's programs of test_interpreter_exit.py) that:

- disowns a callback object of which only the pointer object was kept: its
  Python object is gone, so disown raises ReferenceError instead of taking a
  reference to freed memory, or to a new object of its class that took that
  memory;
- makes a callback object of an object that takes no weak reference (a class
  with __slots__ and no __weakref__): refused at once (TypeError), as the
  module could not tell when it is gone;
- resurrects a callback object in its __del__, which the collector runs (a
  cycle): the object is there again, so RegisterSpi takes it and its callbacks
  come; once it goes for good, its pointer object alone is refused;
- drops a callback object in a cycle, its pointer object kept: the collector
  frees it, and RegisterSpi refuses the pointer object;
- deletes a registered callback object while its API object's Release waits
  for its callback: refused until the Release has ended (the API's thread is
  inside the object), deleted after.

The ThreadSanitizer tree runs this file with the interpreter's own allocator
off (PYTHONMALLOC=malloc), so that a read of a freed object is reported."""
import contextlib
from concurrent.futures import ThreadPoolExecutor

import pytest

from test_interpreter_exit import MODULES, run


@contextlib.contextmanager
def side_by_side(programs):
    """Runs the programs ({key: (module, body, environment added)}) side by
    side, each as test_interpreter_exit.run does; yields {key: future}."""
    with ThreadPoolExecutor(max_workers=8) as pool:
        futures = {key: pool.submit(run, *program) for key, program in programs.items()}
        yield futures
        for future in futures.values():
            future.cancel()


# RegisterSpi of a callback object's pointer object, on a new API object.
REGISTER = """\
def register(pointer):
    try:
        make().RegisterSpi(pointer)
        say("registered")
    except ReferenceError:
        say("refused")
"""

# Each case: its program's body and the lines it prints (in order).
CASES = {
    "disown of a callback object whose Python object is gone": ("""\
import gc
class Sub(Spi):
    pass
class Holder:
    pass
# Each round, new objects of the class are made at once after the collection:
# one may well take the memory of the object gone, which must not pass for it.
outcomes = set()
for _ in range(20):
    pointer = Sub().this
    gc.collect()
    others = [Sub() for _ in range(20)]
    holder = Holder()
    holder.this = pointer
    try:
        Spi.__disown__(holder)
        outcomes.add("disowned")
    except ReferenceError:
        outcomes.add("refused")
for outcome in sorted(outcomes):
    say(outcome)
""", ["refused"]),
    "a callback object that takes no weak reference": ("""\
import gc
class Slotted:
    __slots__ = ("this",)
slotted = Slotted()
try:
    Spi.__init__(slotted)
    say("made")
except TypeError as refused:
    say("refused" if "weak reference" in str(refused) else repr(refused))
else:
    # What the module could not watch reaches freed memory from here on.
    pointer = slotted.this
    del slotted
    gc.collect()
    make().RegisterSpi(pointer)
    say("registered")
""", ["refused"]),
    "a callback object resurrected in its __del__ under the collector": (REGISTER + """\
import gc
saved = []
connected = threading.Event()
class Phoenix(Spi):
    def __init__(self):
        super().__init__()
        self.me = self  # a cycle: the collector frees it
    def __del__(self):
        saved.append(self)
    def OnFrontConnected(self):
        connected.set()
Phoenix()
gc.collect()
spi = saved.pop()
api = make()
try:
    started(api, spi)
    say("registered")
    say("called back" if connected.wait(WAIT) else "no callback")
except ReferenceError:
    say("refused")
api.Release()
# Its end for good: no finalizer runs twice, and its pointer object alone is refused.
pointer = spi.this
spi.me = None
del spi
gc.collect()
register(pointer)
""", ["registered", "called back", "refused"]),
    "a callback object in a cycle, kept by its pointer object alone": (REGISTER + """\
import gc
class Cyclic(Spi):
    def __init__(self):
        super().__init__()
        self.me = self
pointer = Cyclic().this
gc.collect()
register(pointer)
""", ["refused"]),
    "deleting a callback object while its API object's Release waits for it": ("""\
inside, let_go = threading.Event(), threading.Event()
class Slow(Spi):
    def OnFrontConnected(self):
        inside.set()
        let_go.wait(WAIT)
spi = Slow()
api = started(make(), spi)
assert inside.wait(WAIT)
def until_released(call):  # until call() raises ReferenceError: the Release has begun
    for _ in range(int(WAIT * 1000)):
        try:
            call()
        except ReferenceError:
            return
        time.sleep(0.001)
releasing = threading.Thread(target=api.Release)
releasing.start()
until_released(lambda: api.RegisterFront(front))
def delete():
    try:
        Spi.__swig_destroy__(spi)
        say("deleted")
    except RuntimeError:
        say("refused")
delete()
let_go.set()
releasing.join(WAIT)
delete()
""", ["refused", "deleted"]),
}
MARKERS = {"disowned", "refused", "made", "registered", "called back", "no callback", "deleted"}
KEYS = [(name, module) for name in CASES for module in MODULES]


@pytest.fixture(scope="module")
def outcomes():
    with side_by_side({key: (key[1], CASES[key[0]][0], {}) for key in KEYS}) as futures:
        yield futures


@pytest.mark.parametrize("key", KEYS, ids=[f"{m}: {n}" for n, m in KEYS])
def test_the_python_object_is_reached_only_while_there(key, outcomes):
    done = outcomes[key].result()
    printed = [line for line in done.stdout.splitlines() if line in MARKERS]
    troubles = [sign for sign in ("Fatal Python error", "Traceback", "Sanitizer", "runtime error")
                if sign in done.stderr]
    if done.returncode != 0 or printed != CASES[key[0]][1] or troubles:
        pytest.fail(f"status {done.returncode}, printed {printed}, expected {CASES[key[0]][1]}\n"
                    f"stdout:\n{done.stdout}\nstderr:\n{done.stderr}", pytrace=False)
