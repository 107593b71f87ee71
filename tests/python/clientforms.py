"""The two forms of the client's calls, for tests that run one body in both:
`form` (a pytest fixture, import it into the test file) is a Blocking or an
Asyncio object whose methods make the same step in its form.

    session = form.connect(Trader, address, user="user01", ...)
    rows = form.do(session, "query_position", InvestorID="user01")  # or query_position_async
    record = form.next(session.order_returns)                       # get or get_async
    record = take(session.events)                                   # a blocking get, woken in time
    form.wait(order, "done")                                        # wait or wait_async
    results = form.at_once(session, [("query_position", {...}), ...])
    raised_in_running_loop(session.query_position)                  # what a blocking form raises there
    error = raised(session.query_position)                          # what a call raised (None: returned)

The asyncio form runs each step in an event loop of the test's own (closed
at the end); every wait is bounded by the hang guard, and so are a session's
connect and its requests unless the test names their time-outs."""
import asyncio
import concurrent.futures
import time

import pytest

import waiting

WAIT = waiting.GUARD


class Blocking:
    """The blocking form: each step a plain call."""

    name = "blocking"

    def connect(self, session_class, *args, **settings):
        settings.setdefault("connect_timeout", WAIT)
        settings.setdefault("timeout", WAIT)
        return session_class.connect(*args, **settings)

    def do(self, session, method, *args, **kwargs):
        return getattr(session, method)(*args, **kwargs)

    def wait(self, thing, *args, **kwargs):
        return thing.wait(*args, **kwargs)

    def next(self, stream, timeout=WAIT):
        return take(stream, timeout)

    def at_once(self, session, calls):
        """Runs (method, kwargs) calls at the same time; their results."""
        with concurrent.futures.ThreadPoolExecutor(len(calls)) as pool:
            futures = [pool.submit(getattr(session, method), **kwargs) for method, kwargs in calls]
            return [future.result(WAIT) for future in futures]

    def close(self, session):
        session.close()

    def finish(self):
        pass


class Asyncio:
    """The asyncio form: each step the `_async` method, awaited in a loop of
    the test's own."""

    name = "asyncio"

    def __init__(self):
        self.loop = asyncio.new_event_loop()

    def run(self, awaitable):
        async def step():
            return await awaitable
        return self.loop.run_until_complete(step())

    def connect(self, session_class, *args, **settings):
        settings.setdefault("connect_timeout", WAIT)
        settings.setdefault("timeout", WAIT)
        return self.run(session_class.connect_async(*args, **settings))

    def do(self, session, method, *args, **kwargs):
        return self.run(getattr(session, method + "_async")(*args, **kwargs))

    def wait(self, thing, *args, **kwargs):
        return self.run(thing.wait_async(*args, **kwargs))

    def next(self, stream, timeout=WAIT):
        return self.run(stream.get_async(timeout))

    def at_once(self, session, calls):
        async def all_of():
            return await asyncio.gather(*(getattr(session, method + "_async")(**kwargs)
                                          for method, kwargs in calls))
        return self.run(all_of())

    def close(self, session):
        self.run(session.close_async())

    def finish(self):
        self.loop.close()


def take(stream, timeout=WAIT):
    """The next record of a stream, by a blocking get that must be woken for
    it: a get whose time-out ran out finds a record that came meanwhile and
    returns it all the same, so a lost wake-up would only slow the test down
    (by the whole time-out, at every read). Here it fails."""
    deadline = time.monotonic() + timeout
    record = stream.get(timeout)
    assert time.monotonic() < deadline, \
        "%s: a record taken only when the get's %g s ran out (its wake-up was lost)" % (stream.name, timeout)
    return record


def raised_in_running_loop(function, *args, **kwargs):
    """What function(...) raises when called inside a running event loop (None
    when it returns)."""
    async def inside():
        try:
            function(*args, **kwargs)
        except Exception as error:  # the exception is what the caller checks
            return error
        return None
    return asyncio.run(asyncio.wait_for(inside(), WAIT))


@pytest.fixture(params=[Blocking, Asyncio], ids=lambda cls: cls.name)
def form(request):
    made = request.param()
    yield made
    made.finish()


def raised(function, *args, **kwargs):
    """What function(...) raised (None when it returned)."""
    try:
        function(*args, **kwargs)
    except Exception as error:  # the exception is what the caller checks
        return error
    return None
