"""Release in the middle of everything, for each of the three modules: a few
threads subscribe and send requests while the front pushes, the front dies and
comes back (the API's session reconnects on its own thread), and another
thread releases the API at a different moment in each round. Bounded rounds
and bounded waits; a fault shows as a crash, or as a report in the sanitizer
trees (the ThreadSanitizer tree stops the process at its first report)."""
import importlib.util
import pathlib
import sys
import threading
import time

import pytest

import depthgate as dg
import ordergate as og
import quotegate as qg
from front.exchange import Exchange
from waiting import GUARD, wait_until

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from l2feed import Level2Market  # noqa: E402

ROOT = HERE.parents[1]
WORKERS = 3        # threads calling the API besides the one that releases it
PACE = 0.01        # seconds between two calls of a worker: the fronts keep up, under the sanitizers too
# When the release comes in each round: while the front is dead (the session's
# reconnect timer is due), as soon as the front has taken the reconnection
# (its registration may still be queued on the session's reactor), and once
# pushes flow again.
RELEASE_MOMENTS = ("front dead", "reconnecting", "streaming")


def load_quote_feed():
    spec = importlib.util.spec_from_file_location("quote_feed", ROOT / "examples" / "quote_feed.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Watch:
    """What the callbacks saw, for any of the three modules' callback classes."""

    def __init__(self):
        self.connected = threading.Event()
        self.connections = 0
        self.pushes = 0
        self.lock = threading.Lock()

    def connect(self):
        with self.lock:
            self.connections += 1
        self.connected.set()

    def push(self):
        with self.lock:
            self.pushes += 1

    def pushes_past(self, count):
        with self.lock:
            return self.pushes > count


def spi_class(base, push_names):
    def on_connected(self):
        self.watch.connect()

    def on_push(self, *args):
        self.watch.push()

    def init(self, watch):
        base.__init__(self)
        self.watch = watch

    members = {"__init__": init, "OnFrontConnected": on_connected}
    members.update({name: on_push for name in push_names})
    return type("Racing" + base.__name__, (base,), members)


# ---------------------------------------------------------------- the three modules

class Level1:
    name = "quotegate"
    spi = spi_class(qg.CVeloZephXMdSpi, ("OnRtnMarketData",))
    codes = [b"600000", b"600036"]

    def __init__(self):
        self.feed = load_quote_feed().QuoteFeed(0.005)

    def start(self):
        self.feed.start()
        self.feed.thread.start()
        return "tcp://127.0.0.1:%d" % self.feed.port, [self.feed]

    def stop(self):
        self.feed.done.set()
        self.feed.thread.join(GUARD)
        self.feed.stop()

    def make(self, tmp_path):
        return qg.CVeloZephXMdApi.CreateZephXMdApi()

    def login(self, api):
        login = qg.CVeloZephReqUserLoginField()
        login.LogInAccount, login.Password = "user01", "pw"
        return api.ReqUserLogin(login, 1)

    def work(self, api, step):
        if step % 3 == 0:
            return self.login(api)
        if step % 3 == 1:
            return api.SubscribeMarketData(self.codes, qg.cvar.VELO_ZEPH_EXD_SSE)
        return api.UnSubscribeMarketData(self.codes[1:], qg.cvar.VELO_ZEPH_EXD_SSE)


class Level2:
    name = "depthgate"
    spi = spi_class(dg.CVeloZephLev2MdSpi, ("OnRtnMarketData",))
    codes = [b"600000", b"600036"]

    def __init__(self):
        self.market = Level2Market(updates=2)

    def start(self):
        self.market.start()
        return self.market.address, [self.market.front]

    def stop(self):
        self.market.stop()

    def make(self, tmp_path):
        return dg.CVeloZephLev2MdApi.CreateZephLev2MdApi(dg.VELO_ZEPH_MST_TCP)

    def login(self, api):
        login = dg.CVeloZephReqUserLoginField()
        login.LogInAccount, login.Password = "user01", "pw"
        return api.ReqUserLogin(login, 1)

    def work(self, api, step):
        # Each subscription makes the front push a burst of book updates.
        if step % 2 == 0:
            return self.login(api)
        return api.SubscribeMarketData(self.codes, dg.VELO_ZEPH_EXD_SSE)


class OrderEntry:
    name = "ordergate"
    spi = spi_class(og.CVeloZephTraderSpi, ("OnRtnOrder", "OnRtnTrade", "OnRspOrderInsert"))

    def __init__(self):
        self.exchange = Exchange()

    def start(self):
        self.exchange.start()
        return self.exchange.address, [self.exchange.trading, self.exchange.query]

    def stop(self):
        self.exchange.stop()

    def make(self, tmp_path):
        api = og.CVeloZephTraderApi.CreateZephTraderApi(str(tmp_path) + "/")
        api.SubscribePrivateTopic(og.VELO_TERT_RESTART)
        api.SubscribePublicTopic(og.VELO_TERT_RESTART)
        return api

    def login(self, api):
        login = og.CVeloZephReqUserLoginField()
        login.LogInAccount, login.Password = "user01", "pw"
        return api.ReqUserLogin(login, 1)

    def work(self, api, step):
        # Each order makes the exchange push the order and its trade.
        if step % 4 == 0:
            return self.login(api)
        if step % 4 == 3:
            return api.ReqQryTradingAccount(og.CVeloZephQryTradingAccountField(), step)
        order = og.CVeloZephInputOrderField()
        order.ExchangeID, order.InvestorID, order.SecurityID = og.cvar.VELO_ZEPH_EXD_SSE, "user01", "600000"
        order.Direction, order.OrderPriceType = og.cvar.VELO_ZEPH_D_Buy, og.cvar.VELO_ZEPH_OPT_LimitPrice
        order.LimitPrice, order.VolumeTotalOriginal = 10.5, 100
        return api.ReqOrderInsert(order, step)


MODULES = [Level1, Level2, OrderEntry]


# ---------------------------------------------------------------- the race

def kill(fronts):
    for front in fronts:
        front.refuse()
        for conn in front.connections:
            conn.close(reset=True)


def revive(fronts):
    for front in fronts:
        front.accept()


def worker(module, api, stop, faults):
    step = 0
    while not stop.is_set():
        try:
            module.work(api, step)
        except ReferenceError:
            return  # released under us: the one answer a call may get then
        except Exception as fault:  # noqa: BLE001 - every other outcome is a fault
            faults.append(fault)
            return
        step += 1
        time.sleep(PACE)  # paces the load: the fronts keep up


def race(module, tmp_path, address, fronts, moment):
    watch = Watch()
    spi = module.spi(watch)
    api = module.make(tmp_path)
    api.RegisterSpi(spi)
    api.RegisterFront(address)
    api.Init()
    wait_until(watch.connected.is_set, "connection")
    stop, faults = threading.Event(), []
    workers = [threading.Thread(target=worker, args=(module, api, stop, faults)) for _ in range(WORKERS)]
    for thread in workers:
        thread.start()
    releaser = threading.Thread(target=api.Release)
    try:
        wait_until(lambda: watch.pushes_past(0), "push")
        accepted = sum(len(front.connections) for front in fronts)
        kill(fronts)
        if moment == "front dead":
            releaser.start()
            revive(fronts)
        else:
            revive(fronts)
            wait_until(lambda: sum(len(front.connections) for front in fronts) > accepted, "reconnection")
            if moment == "streaming":
                seen = watch.pushes
                wait_until(lambda: watch.pushes_past(seen), "push after the reconnection")
            releaser.start()
    finally:
        if not releaser.is_alive() and releaser.ident is None:
            releaser.start()
        releaser.join(GUARD)
        stop.set()
        for thread in workers:
            thread.join(GUARD)
    assert not releaser.is_alive(), "Release did not return"
    assert not any(thread.is_alive() for thread in workers)
    assert faults == []
    with pytest.raises(ReferenceError):
        module.login(api)


@pytest.mark.parametrize("module_class", MODULES, ids=[m.name for m in MODULES])
def test_release_from_another_thread_while_the_front_dies_and_returns(module_class, tmp_path):
    module = module_class()
    address, fronts = module.start()
    unraisable = []
    hook, sys.unraisablehook = sys.unraisablehook, unraisable.append
    started = time.monotonic()
    try:
        for round_number, moment in enumerate(RELEASE_MOMENTS):
            folder = tmp_path / str(round_number)
            folder.mkdir()
            race(module, folder, address, fronts, moment)
    finally:
        sys.unraisablehook = hook
        module.stop()
    print("%s: %d rounds in %.1f s" % (module.name, len(RELEASE_MOMENTS), time.monotonic() - started))
    assert unraisable == []
