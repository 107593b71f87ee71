"""What every Python test shares: each API object a test creates through its
class is released when the test ends, whatever happened in it, so that a
failed test leaves no API thread running and no other thread inside Join.
A file that runs as several CTest entries (CMakeLists.txt) runs, in each,
the share of its tests that VELO_TEST_TOTAL_SHARDS and VELO_TEST_SHARD_INDEX
name: every n-th test from the index on, as GoogleTest's shards do. The
fixture `exchange` is the scripted exchange of the order-entry tests; `caplog`
is pytest's, whose reads wait for the client's log thread to emit what it has.

A test never skips for want of a module, whatever its words: a test skips
only for one of the reasons of ALLOWED_SKIPS below, word for word, and any
other skip fails (pytest.importorskip's always), as does an expected failure
(xfail) that an ImportError met. A test that needs a module which not every
interpreter of the test command has is marked `needs_module(NAME)`, and the
CTest entries say where it runs: an entry whose interpreter has NAME runs it
(VELO_TEST_MODULES names what its interpreter must have: the run fails at
once without it); an entry that leaves NAME's tests to another one
(VELO_TEST_LEAVES_OUT=NAME) deselects them; an entry that runs only the
tests needing NAME, another entry running the rest (VELO_TEST_ONLY=NAME),
deselects every other test; anywhere else the test fails, naming the
module."""
import contextlib
import importlib.util
import os
import sys

# The client's rule checks on for every test and every program a test runs,
# however pytest was started (the CTest entries set it too).
os.environ.setdefault("ZEPHGATE_CHECK_OWNER", "1")

import pytest  # noqa: E402

from front.exchange import Exchange
from gatecheck import release_quietly
import waiting

# (companion module, API class, its creating function)
API_CLASSES = [("ordergate", "CVeloZephTraderApi", "CreateZephTraderApi"),
               ("quotegate", "CVeloZephXMdApi", "CreateZephXMdApi"),
               ("depthgate", "CVeloZephLev2MdApi", "CreateZephLev2MdApi")]


# The reasons a test may skip for, each with its test: what the machine or
# the run leaves out, never a module.
ALLOWED_SKIPS = (
    # test_client_book_model.py: the longer runs, asked for by the variable
    "ZEPHGATE_MODEL_RUNS sets the number of longer runs",
    # test_client_trader.py: a cancel of a call that the blocking form has not
    "a blocking call is not cancelled: its time-out ends it",
    # test_exit_bounds.py: an interpreter that forks no child once its exit began
    "this interpreter does not fork once its exit has begun",
    # test_front.py: a port whose UDP side another program of the machine holds
    "the UDP side of the port the system gave is in use already",
)


def names(variable):
    return set(os.environ.get(variable, "").replace(",", " ").split())


def has_module(name):
    return importlib.util.find_spec(name) is not None


def pytest_configure(config):
    config.addinivalue_line("markers", "needs_module(name, ...): the test needs these modules (see conftest.py)")
    lacking = sorted(name for name in names("VELO_TEST_MODULES") if not has_module(name))
    if lacking:
        raise pytest.UsageError("%s has not %s, which these tests need (VELO_TEST_MODULES)"
                                % (sys.executable, ", ".join(lacking)))


def needed_modules(item):
    return {name for marker in item.iter_markers("needs_module") for name in marker.args}


def pytest_collection_modifyitems(config, items):
    left_out, only = names("VELO_TEST_LEAVES_OUT"), names("VELO_TEST_ONLY")

    def runs_elsewhere(item):
        needed = needed_modules(item)
        return any(not has_module(name) and name in left_out for name in needed) or bool(only and not needed & only)
    elsewhere, here = [], []
    for item in items:
        (elsewhere if runs_elsewhere(item) else here).append(item)
    if elsewhere:
        config.hook.pytest_deselected(items=elsewhere)
        items[:] = here
    shards = int(os.environ.get("VELO_TEST_TOTAL_SHARDS") or 1)
    if shards > 1:
        index = int(os.environ["VELO_TEST_SHARD_INDEX"])
        kept = set(range(index, len(items), shards))
        config.hook.pytest_deselected(items=[item for i, item in enumerate(items) if i not in kept])
        items[:] = [item for i, item in enumerate(items) if i in kept]


def pytest_runtest_setup(item):
    lacking = sorted(name for name in needed_modules(item) if not has_module(name))
    if lacking:
        pytest.fail("%s has not %s, which this test needs" % (sys.executable, ", ".join(lacking)), pytrace=False)


def judged_skip(report, excinfo=None):
    """A skipped report made a failure unless its reason is one of
    ALLOWED_SKIPS; an expected failure that met an ImportError, a failure."""
    if not report.skipped:
        return
    if hasattr(report, "wasxfail"):
        if excinfo is not None and excinfo.errisinstance(ImportError):
            del report.wasxfail   # (a failure that pytest counts)
            report.outcome = "failed"
            report.longrepr = "an expected failure for want of a module, which fails the tests: %s" % (
                excinfo.exconly(),)
        return
    reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
    reason = reason[len("Skipped: "):] if reason.startswith("Skipped: ") else reason
    if reason not in ALLOWED_SKIPS:
        report.outcome = "failed"
        report.longrepr = ("skipped for a reason the tests do not allow (ALLOWED_SKIPS in tests/python/conftest.py: "
                           "never for want of a module), which fails the tests: %s" % reason)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    judged_skip(outcome.get_result(), call.excinfo)


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    outcome = yield
    judged_skip(outcome.get_result())


@pytest.fixture(autouse=True)
def released_apis(monkeypatch):
    created = []
    for module_name, class_name, create_name in API_CLASSES:
        module = sys.modules.get(module_name)
        if module is None:  # a test that never imported the module creates none of its objects
            continue
        api_class = getattr(module, class_name)
        create = getattr(api_class, create_name)

        def creating(*args, create=create, **kwargs):
            api = create(*args, **kwargs)
            created.append(api)
            return api
        monkeypatch.setattr(api_class, create_name, staticmethod(creating))
    yield created
    for api in reversed(created):
        release_quietly(api)


@pytest.fixture(autouse=True)
def owner_rules():
    """Fails the test in which a session's own thread took a lock that
    another thread may hold (the client's rule checks, zephgate.owner.
    check_rules, which the test entries turn on): each such road as the
    check told it. A test that breaks the rule on purpose empties the list."""
    yield
    owner = sys.modules.get("zephgate.owner")
    if owner is not None and owner.broken:
        roads = list(owner.broken)
        owner.broken.clear()
        pytest.fail("a session's own thread took a lock another thread may hold:\n" + "\n".join(roads),
                    pytrace=False)


@pytest.fixture
def exchange():
    """The scripted exchange (tests/front/exchange.py), stopped when the test ends."""
    with Exchange() as ex:
        yield ex


class FlushedCaplog:
    """pytest's caplog, whose reads first wait until the client's log thread
    (zephgate.logs) has emitted every record queued so far."""

    def __init__(self, caplog):
        self._caplog = caplog

    def __getattr__(self, name):
        return getattr(self._caplog, name)

    def _flushed(self):
        logs = sys.modules.get("zephgate.logs")
        if logs is not None and not logs.flush(waiting.GUARD):
            raise waiting.gave_up("the client's log thread to emit what was queued")
        return self._caplog

    records = property(lambda self: self._flushed().records)
    text = property(lambda self: self._flushed().text)
    messages = property(lambda self: self._flushed().messages)
    record_tuples = property(lambda self: self._flushed().record_tuples)

    def get_records(self, when):
        return self._flushed().get_records(when)

    def clear(self):
        self._flushed().clear()

    @contextlib.contextmanager
    def at_level(self, *args, **kwargs):
        # What was made at that level is emitted before the handler's level goes back.
        with self._caplog.at_level(*args, **kwargs):
            yield
            self._flushed()


@pytest.fixture
def caplog(caplog):
    """pytest's caplog, read once the client's records are emitted (FlushedCaplog)."""
    flushed = FlushedCaplog(caplog)
    flushed._flushed()   # what earlier tests queued goes to their capture, not to this one
    return flushed
