"""The main road from Python, end to end: the example programs against the
scripted exchange, a restart that resumes the flows, a front that dies
mid-session, and the order-rate limit."""
import importlib.util
import os
import pathlib
import struct
import sys

import pytest

import ordergate as og
from front.exchange import (NOTICE_PUSH, ORDER_ACTION, ORDER_INSERT, PRIVATE_FLOW, PUBLIC_FLOW, QUERY,
                            INPUT_ORDER, INPUT_ORDER_ACTION, QRY_REQ_INFO, TRADING_NOTICE)
from front.orderentry import LOGIN_REQUEST
import waiting

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "main.py"
# The callback-form twin of the example, also for the in-process sessions.
CALLBACKS = pathlib.Path(__file__).resolve().with_name("callback_trader.py")
SMALL = ROOT / "examples" / "callbacks.py"  # the small example of the callback form
WAIT = waiting.GUARD  # every wait is bounded by the hang guard


def load_example(path):
    spec = importlib.util.spec_from_file_location("example_" + path.stem, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


example = load_example(CALLBACKS)


def run_example(exchange, flow_path, password="pw-not-shown", program=EXAMPLE):
    env = dict(os.environ, ZEPHGATE_FRONT=exchange.address, ZEPHGATE_PASSWORD=password)
    # The example itself waits up to WAIT for each answer before it says so:
    # the test's guard on its silence must outlast that wait, and the start of a
    # sanitized interpreter on a starved machine.
    status, out, err = waiting.run_program(
        [sys.executable, str(program), "--flow-path", str(flow_path), "--wait", str(WAIT)],
        "the example program", guard=2 * WAIT, env=env)
    assert status == 0, out + err
    assert "Traceback" not in err
    return out.splitlines()


def starting(lines, prefix):
    return [line[len(prefix):] for line in lines if line.startswith(prefix)]


def order_pushes(lines, sys_id):
    return [line.split(", ")[1] for line in starting(lines, "order push: %s " % sys_id)]


def resume_file(folder, name):
    data = (folder / name).read_bytes()
    assert len(data) == 13
    return data[:9], struct.unpack("<i", data[9:])[0]


@pytest.mark.parametrize("program", [EXAMPLE, CALLBACKS], ids=["client", "callbacks"])
def test_the_example_program_trades_queries_and_logs_out(exchange, tmp_path, program):
    lines = run_example(exchange, tmp_path, password="pw-not-shown", program=program)
    assert lines[1:3] == ["front connected", "login: user user01, trading day 20240102, front 1, session 100"]
    assert "order accepted: OrderSysID 00000001, order ref 1" in lines
    assert order_pushes(lines, "00000001") == ["Unknown", "Accepted", "PartTraded", "PartTradeCanceled"]
    assert starting(lines, "trade push: ") == ["T0000001 for order 00000001, buy 600000 500 at 10.50"]
    assert "cancel accepted: OrderSysID 00000001" in lines
    assert starting(lines, "notice: ") == ["trading day open"]
    assert starting(lines, "market status: ") == ["Shanghai A, continuous trading"]
    assert starting(lines, "query orders: ") == [
        "00000001 600000 buy 1000 at 10.50, PartTradeCanceled, traded 500", "end"]
    assert starting(lines, "query positions: ") == [
        "600000 SPDB: 500 shares, 0 available, cost 5250.00",
        "600036 CMB: 2000 shares, 2000 available, cost 63000.00", "end"]
    assert starting(lines, "query trading account: ") == [
        "8800001: useful money 994750.00, frozen 0.00", "end"]
    assert lines[-2:] == ["logout: user user01", "released"]
    assert not any("pw-not-shown" in line for line in lines)

    # What the exchange read: the password from the environment, the order, the cancel
    # and the queries on the query front.
    trading = exchange.trading.connection(0)
    login = trading.select(message_id=LOGIN_REQUEST)[0].fields[0][1]
    assert login[38:51] == b"pw-not-shown\0"
    order = INPUT_ORDER.unpack(trading.select(message_id=ORDER_INSERT)[0].field(INPUT_ORDER.field_id))
    assert (order["SecurityID"], order["VolumeTotalOriginal"], order["LimitPrice"],
            order["InvestorID"], order["BusinessUnitID"], order["OrderRef"]) == (
        b"600000", 1000, 10.5, b"user01", b"user01", 1)
    action = INPUT_ORDER_ACTION.unpack(trading.select(message_id=ORDER_ACTION)[0].field(0x0404))
    assert (action["OrderSysID"], action["ActionFlag"], action["SessionID"]) == (b"00000001", b"0", 100)
    queries = exchange.query.connection(0).select(message_id=QUERY)
    # (the client first queries the day's orders and trades at login)
    at_login = [0x1035, 0x103B] if program is EXAMPLE else []
    assert [QRY_REQ_INFO.unpack(q.field(0xFF01))["QueryID"] for q in queries] == at_login + [
        0x1035, 0x1043, 0x103F]
    assert exchange.errors == [] and trading.errors == [] and exchange.query.connection(0).errors == []
    # The flow files hold the trading day and the last package handled.
    assert resume_file(tmp_path, "private.flow") == (b"20240102\0", 6)
    assert resume_file(tmp_path, "public.flow") == (b"20240102\0", 1)


def test_the_small_callback_example_waits_for_its_order_to_finish(exchange, tmp_path):
    exchange.fill = 1.0  # the whole order trades at once
    lines = run_example(exchange, tmp_path, program=SMALL)
    assert lines[:3] == ["front connected", "login: user user01, trading day 20240102, session 100",
                         "order sent: buy 1000 600000 at 10.50"]
    assert "order accepted: OrderSysID 00000001" in lines
    assert order_pushes(lines, "00000001") == ["Unknown", "Accepted", "AllTraded"]
    assert starting(lines, "trade push: ") == ["T0000001 for order 00000001, 1000 at 10.50"]
    # It logs out once the finished order's return came, not after a time-out.
    assert lines[-3:] == ["order push: 00000001 600000 1000 at 10.50, AllTraded, traded 1000",
                          "logout: user user01", "released"]
    assert not any("pw-not-shown" in line for line in lines)

    trading = exchange.trading.connection(0)
    assert trading.select(message_id=LOGIN_REQUEST)[0].fields[0][1][38:51] == b"pw-not-shown\0"
    # The private flow from the login on: the notice published before it is not asked for.
    assert trading.subscriptions[PRIVATE_FLOW] == 1
    order = INPUT_ORDER.unpack(trading.select(message_id=ORDER_INSERT)[0].field(INPUT_ORDER.field_id))
    assert (order["SecurityID"], order["VolumeTotalOriginal"], order["LimitPrice"], order["OrderRef"]) == (
        b"600000", 1000, 10.5, 1)
    assert exchange.errors == [] and trading.errors == []


@pytest.mark.parametrize("next_day, resumed_from", [(False, 6), (True, 0)])
def test_a_restart_resumes_the_flows_of_the_same_trading_day(exchange, tmp_path, next_day, resumed_from):
    first = run_example(exchange, tmp_path)
    assert order_pushes(first, "00000001")[-1] == "PartTradeCanceled"
    # Pushed while no program runs: the next one must get it, once.
    exchange.trading.publish(PRIVATE_FLOW, NOTICE_PUSH, [(TRADING_NOTICE.field_id, TRADING_NOTICE.pack(
        NoticeSerial=2, Content="between the sessions"))])
    if next_day:
        exchange.login["trading_day"] = "20240103"
    second = run_example(exchange, tmp_path)

    again = exchange.trading.connection(1)
    assert again.subscriptions[PRIVATE_FLOW] == resumed_from
    assert again.subscriptions[3] == (0 if next_day else 1)
    if next_day:  # a new day starts the flows from their beginning
        assert starting(second, "notice: ") == ["trading day open", "between the sessions"]
        return
    assert starting(second, "notice: ") == ["between the sessions"]
    assert order_pushes(second, "00000001") == [] and starting(second, "market status: ") == []
    assert order_pushes(second, "00000002") == ["Unknown", "Accepted", "PartTraded", "PartTradeCanceled"]
    assert starting(second, "trade push: ") == ["T0000002 for order 00000002, buy 600000 500 at 10.50"]
    assert resume_file(tmp_path, "private.flow") == (b"20240102\0", exchange.trading.stored(PRIVATE_FLOW))


# ------------------------------------------------------------------ in-process sessions

@pytest.fixture
def session(tmp_path):
    api = og.CVeloZephTraderApi.CreateZephTraderApi(str(tmp_path) + "/")
    trader = example.Trader()
    api.RegisterSpi(trader)
    api.SubscribePrivateTopic(og.VELO_TERT_RESUME)
    api.SubscribePublicTopic(og.VELO_TERT_RESUME)
    yield example.Session(api, trader, WAIT)
    api.Release()


def start(session, exchange):
    session.api.RegisterFront(exchange.address)
    session.api.Init()
    session.until(lambda e: e.kind == "connected", "connection")


def login(session):
    request = og.CVeloZephReqUserLoginField()
    request.LogInAccount, request.Password = "user01", "pw"
    return session.request("login", session.api.ReqUserLogin, request, "login").rec


def new_order(volume=1000):
    order = og.CVeloZephInputOrderField()
    order.ExchangeID, order.InvestorID, order.SecurityID = og.cvar.VELO_ZEPH_EXD_SSE, "user01", "600000"
    order.Direction, order.LimitPrice, order.VolumeTotalOriginal = og.cvar.VELO_ZEPH_D_Buy, 10.5, volume
    return order


def send_order(session):
    """Sends an order and waits for its part-traded push. The answer comes on the
    dialogue flow, the pushes on the private flow: the API may hand the pushes on
    first, while the answer is still awaited."""
    taken, take = [], session.take

    def taking(event):
        taken.append(event)
        take(event)

    session.take = taking
    try:
        sys_id = session.request("order", session.api.ReqOrderInsert, new_order(), "order answer").rec.OrderSysID
    finally:
        session.take = take

    def part_traded(event):
        return (event.kind == "order push" and event.rec.OrderSysID == sys_id
                and event.rec.OrderStatus == og.cvar.VELO_ZEPH_OST_PartTraded)

    if not any(part_traded(event) for event in taken):
        session.until(part_traded, "part-traded order push")
    return sys_id


def record_pushes(session):
    """Keeps (kind, OrderSysID, OrderStatus) of every push the session takes."""
    pushes, take = [], session.take

    def taking(event):
        if event.kind in ("order push", "trade push", "notice"):
            pushes.append((event.kind, getattr(event.rec, "OrderSysID", None),
                           getattr(event.rec, "OrderStatus", None)))
        take(event)

    session.take = taking
    return pushes


def test_a_front_that_dies_mid_session(exchange, session):
    pushes = record_pushes(session)
    start(session, exchange)
    assert login(session).SessionID == 100
    first = send_order(session)

    exchange.die()
    gone = session.until(lambda e: e.kind == "disconnected", "disconnection")
    # Closed by the peer; a reset when the front closed with a heartbeat still unread.
    assert gone.error in (-15, -4)
    assert session.api.ReqOrderInsert(new_order(), 90) == -1  # no longer logged in
    exchange.revive()
    session.until(lambda e: e.kind == "connected", "reconnection")
    assert login(session).SessionID == 101
    second = send_order(session)
    orders = session.query(session.api.ReqQryOrder, og.CVeloZephQryOrderField(), "orders")
    assert [o.OrderSysID for o in orders] == [first, second]  # the query front is back too

    # The new connection asked for the private flow, once logged in, after the five
    # pushes already handled.
    asked = exchange.trading.connections[-1].select("control", PRIVATE_FLOW)
    assert asked[0].seq == 5
    assert len(pushes) == len(set(pushes)) == 9  # the notice and four pushes per order
    assert [p for p in pushes if p[0] == "trade push"] == [("trade push", first, None),
                                                           ("trade push", second, None)]


@pytest.mark.parametrize("resume", ["VELO_TERT_RESTART", "VELO_TERT_RESUME", "VELO_TERT_QUICK"])
def test_a_front_back_at_once_after_the_login(exchange, session, resume):
    # The front goes away right after the login and is back at once: the
    # next session's pushes must come in sequence, not end it.
    session.api.SubscribePrivateTopic(getattr(og, resume))
    session.api.SubscribePublicTopic(getattr(og, resume))
    pushes = record_pushes(session)
    start(session, exchange)
    login(session)
    exchange.die()
    session.until(lambda e: e.kind == "disconnected", "disconnection")
    exchange.revive()
    session.until(lambda e: e.kind == "connected", "reconnection")
    login(session)

    sys_id = session.request("order", session.api.ReqOrderInsert, new_order(), "order answer").rec.OrderSysID
    # The flow is live at once: its pushes may come before the answer.
    if ("order push", sys_id, og.cvar.VELO_ZEPH_OST_PartTraded) not in pushes:
        ended = session.until(lambda e: e.kind == "disconnected" or (
            e.kind == "order push" and e.rec.OrderSysID == sys_id
            and e.rec.OrderStatus == og.cvar.VELO_ZEPH_OST_PartTraded), "part-traded order push")
        assert ended.kind == "order push", ended.error
    assert [p for p in pushes if p[1] == sys_id] == [
        ("order push", sys_id, og.cvar.VELO_ZEPH_OST_Unknown),
        ("order push", sys_id, og.cvar.VELO_ZEPH_OST_Accepted),
        ("trade push", sys_id, None),
        ("order push", sys_id, og.cvar.VELO_ZEPH_OST_PartTraded)]
    # Each flow is asked for by the new connection only once its login is in,
    # so that nothing arrives in it before the login sets where it starts.
    again = exchange.trading.connections[-1]
    login_at = again.select(message_id=LOGIN_REQUEST)[0].index
    asked = [p for p in again.select("control") if p.flow in (PRIVATE_FLOW, PUBLIC_FLOW)]
    assert asked and all(p.index > login_at for p in asked)
    assert again.errors == []


def test_the_rate_limit_refuses_a_second_quick_order(exchange, session):
    exchange.login["insert_flux"] = 1  # one order per second
    start(session, exchange)
    login(session)
    api = session.api
    assert [api.ReqOrderInsert(new_order(), 1), api.ReqOrderInsert(new_order(), 2)] == [0, -2]
    session.until(lambda e: e.kind == "order answer" and e.request_id == 1, "order answer")
    orders = exchange.trading.connection(0).select(message_id=ORDER_INSERT)
    assert [INPUT_ORDER.unpack(o.field(INPUT_ORDER.field_id))["UserRequestID"] for o in orders] == [1]
    # The window moves on: an order is taken again within a bounded wait.
    waiting.wait_until(lambda: api.ReqOrderInsert(new_order(), 3) == 0, "an order taken once the window moved on")
    session.until(lambda e: e.kind == "order answer" and e.request_id == 3, "order answer")
