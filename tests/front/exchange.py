"""A small scripted exchange on top of the order-entry test front.

`Exchange` runs an `OrderEntryFront` (trading front on P, query front on
P + 1) and plays the platform's side of a trading day for one investor:

- logins and logouts are answered as `OrderEntryFront` does (settings in
  `exchange.login`); the exchange remembers each connection's front and
  session id for the orders that come on it;
- an order 0x2000 is answered with 0x2001 (the order with its new
  OrderSysID; not when `insert_answers` is False), then pushed on the private flow 2 as order records 0x2002
  (status Unknown, then Accepted) and, when `fill` is above 0, a trade 0x2007
  for that share of the volume and the order again (PartTraded/AllTraded);
  with a test's `trade_first` hook set, the trade goes out first, before
  the answer, and the hook is called in between;
  an order with a volume or limit price of 0 or less is answered with an
  error and never pushed;
- `ignore_inserts`: orders are read and dropped, never answered nor booked
  (a front that never acts on them); `after_answer(conn)`, when set, is
  called between an order's answer and its pushes (a test may close the
  connection there);
- `hold_inserts`: orders are read and kept, neither booked nor answered,
  until `release_inserts()` takes them as if they came then (an order that
  reaches the exchange late; its answer goes on the connection it came on,
  when that is still open); `hold_answers`: orders are booked and pushed at
  once, their answers kept until `send_held_answers()` (an answer that comes
  late);
- `unlisted`: OrderSysIDs that the query front does not list yet (a query
  front behind the trading front); with `unlist_new` set, each order booked
  is added to it;
- `trade(sys_id, volume)` fills a resting order at its price, whether or not
  a client is connected; `enter_order(...)` books an order as another
  program's connection would (its front, session and ref given);
- an order action 0x2004 (cancel) is answered with 0x2005 and the order is
  pushed again with its cancelled status; a cancel of an unknown or finished
  order is answered with an error;
- queries 0xFFEE on the query front are answered with one 0xFFEF record
  package per row and the end package: orders, trades, positions and the
  trading account (any other query gets the end package only);
- at start it publishes a trading notice on the private flow and a market
  status on the public flow, so both flows are live for every client.

Every wire field the exchange reads or writes is declared below by its member
list (natural alignment, little-endian), independently of the client.

    with Exchange() as ex:                  # ex.port, ex.front
        ...client logs in and trades...
        ex.die(); ex.revive()               # the fronts go away and come back

Standalone: `python3 -m front.exchange` prints the trading front's address
(tcp://127.0.0.1:P) as its first line and runs until its input ends, it
gets SIGTERM or SIGINT, or --lifetime seconds have passed.
"""

from __future__ import annotations

import argparse
import signal
import struct
import sys
import threading
import time

from . import ports
from .orderentry import (LOGIN_ANSWER, LOGIN_REQUEST, RSP_INFO, RSP_USER_LOGIN,
                         OrderEntryFront)
from .zeph import Record

# ---------------------------------------------------------------- message ids

ORDER_INSERT, ORDER_INSERT_ANSWER = 0x2000, 0x2001
ORDER_PUSH, ORDER_INSERT_ERROR = 0x2002, 0x2003
ORDER_ACTION, ORDER_ACTION_ANSWER = 0x2004, 0x2005
TRADE_PUSH = 0x2007
NOTICE_PUSH = 0x102D
MARKET_STATUS_PUSH = 0x4007
QUERY, QUERY_ANSWER = 0xFFEE, 0xFFEF

PRIVATE_FLOW, PUBLIC_FLOW = 2, 3
END_FLAG, MORE_FLAG = b"3", b"0"

# Order status, submit status and other one-character codes as on the wire.
OST_UNKNOWN, OST_ACCEPTED, OST_PART_TRADED, OST_ALL_TRADED = b"1", b"2", b"3", b"4"
OST_PART_CANCELED, OST_ALL_CANCELED = b"5", b"6"
OSS_INSERT_SUBMITTED, OSS_CANCEL_SUBMITTED = b"1", b"3"
FINISHED = (OST_ALL_TRADED, OST_PART_CANCELED, OST_ALL_CANCELED)
DIRECTION_BUY = b"0"
EXCHANGE_SSE = b"1"
MARKET_SHA = b"1"
MARKET_CONTINUOUS = b"1"
CURRENCY_CNY = b"1"

# Error answers (codes of the platform's error table).
ERR_BAD_ORDER = 301
ERR_NO_ORDER = 302
ERR_ORDER_FINISHED = 303

# ---------------------------------------------------------------- wire fields


def _record(name, field_id, size, members):
    rec = Record(name, field_id, members)
    if rec.size != size:
        raise AssertionError(f"{name}: {rec.size} bytes, expected {size}")
    return rec


INPUT_ORDER_MEMBERS = [
    ("ExchangeID", "char"), ("InvestorID", "char", 16), ("BusinessUnitID", "char", 16),
    ("ShareholderID", "char", 11), ("SecurityID", "char", 31), ("Direction", "char"),
    ("LimitPrice", "double"), ("VolumeTotalOriginal", "int"), ("OrderPriceType", "char"),
    ("TimeCondition", "char"), ("VolumeCondition", "char"), ("Operway", "char"),
    ("OrderRef", "int"), ("LotType", "char"), ("OrderSysID", "char", 21), ("CondCheck", "char"),
    ("GTDate", "char", 9), ("ForceCloseReason", "char"), ("CreditDebtID", "char", 21),
    ("CreditQuotaType", "char"), ("DiscountCouponID", "int"), ("SInfo", "char", 33),
    ("IInfo", "int"),
]
INPUT_ORDER = _record("ZephInputOrderField", 0x0400, 200,
                      [("UserRequestID", "int")] + INPUT_ORDER_MEMBERS)

INPUT_ORDER_ACTION = _record("ZephInputOrderActionField", 0x0404, 108, [
    ("UserRequestID", "int"), ("ExchangeID", "char"), ("FrontID", "int"), ("SessionID", "int"),
    ("OrderRef", "int"), ("OrderSysID", "char", 21), ("ActionFlag", "char"),
    ("OrderActionRef", "int"), ("CancelOrderSysID", "char", 21), ("Operway", "char"),
    ("SInfo", "char", 33), ("IInfo", "int"),
])

ORDER_MEMBERS = [
    ("ExchangeID", "char"), ("InvestorID", "char", 16), ("BusinessUnitID", "char", 16),
    ("ShareholderID", "char", 11), ("SecurityID", "char", 31), ("Direction", "char"),
    ("OrderPriceType", "char"), ("TimeCondition", "char"), ("VolumeCondition", "char"),
    ("LimitPrice", "double"), ("VolumeTotalOriginal", "int"), ("LotType", "char"),
    ("GTDate", "char", 9), ("Operway", "char"), ("CondCheck", "char"), ("SInfo", "char", 33),
    ("IInfo", "int"), ("RequestID", "int"), ("FrontID", "int"), ("SessionID", "int"),
    ("OrderRef", "int"), ("OrderLocalID", "char", 13), ("OrderSysID", "char", 21),
    ("OrderStatus", "char"), ("OrderSubmitStatus", "char"), ("StatusMsg", "char", 81),
    ("VolumeTraded", "int"), ("VolumeCanceled", "int"), ("TradingDay", "char", 9),
    ("InsertUser", "char", 16), ("InsertDate", "char", 9), ("InsertTime", "char", 9),
    ("AcceptTime", "char", 9), ("CancelUser", "char", 16), ("CancelTime", "char", 9),
    ("DepartmentID", "char", 11), ("AccountID", "char", 21), ("CurrencyID", "char"),
    ("PbuID", "char", 11), ("Turnover", "double"), ("OrderType", "char"),
    ("UserProductInfo", "char", 11), ("ForceCloseReason", "char"), ("CreditQuotaID", "char", 17),
    ("CreditQuotaType", "char"), ("CreditDebtID", "char", 21), ("IPAddress", "char", 16),
    ("MacAddress", "char", 21), ("RtnFloatInfo", "double"), ("RtnIntInfo", "int"),
    ("RtnFloatInfo1", "double"), ("RtnFloatInfo2", "double"),
]
ORDER = _record("ZephOrderField", 0x0401, 552, ORDER_MEMBERS)
ORDER_NAMES = {member[0] for member in ORDER_MEMBERS}

TRADE_MEMBERS = [
    ("ExchangeID", "char"), ("DepartmentID", "char", 11), ("InvestorID", "char", 16),
    ("BusinessUnitID", "char", 16), ("ShareholderID", "char", 11), ("SecurityID", "char", 31),
    ("TradeID", "char", 21), ("Direction", "char"), ("OrderSysID", "char", 21),
    ("OrderLocalID", "char", 13), ("Price", "double"), ("Volume", "int"),
    ("TradeDate", "char", 9), ("TradeTime", "char", 9), ("TradingDay", "char", 9),
    ("PbuID", "char", 11), ("OrderRef", "int"), ("AccountID", "char", 21), ("CurrencyID", "char"),
]
TRADE = _record("ZephTradeField", 0x0409, 224, TRADE_MEMBERS)

TRADING_NOTICE = _record("ZephTradingNoticeField", 0xA00B, 572, [
    ("NoticeSerial", "int"), ("InsertDate", "char", 9), ("InsertTime", "char", 9),
    ("InvestorID", "char", 16), ("BusinessUnitID", "char", 16), ("Content", "char", 501),
    ("OperatorID", "char", 16),
])

MARKET_STATUS = _record("ZephMarketStatusField", 0x801A, 2,
                        [("MarketID", "char"), ("MarketStatus", "char")])

# Query envelopes.
QRY_REQ_INFO = _record("QryReqInfoField", 0xFF01, 8, [("RequestID", "int"), ("QueryID", "ushort")])
QRY_RSP_INFO = _record("QryRspInfoField", 0xFF02, 16, [
    ("RequestID", "int"), ("FieldID", "ushort"), ("ErrorID", "int"), ("EndFlag", "char")])

# Query parameters (members PARAM1..n in the request structure's order) and result sets.
QRY_ORDER = _record("QrySearchOrderParam", 0x1035, 156, [
    ("ExchangeID", "char"), ("InvestorID", "char", 16), ("BusinessUnitID", "char", 16),
    ("SecurityID", "char", 31), ("ShareholderID", "char", 11), ("OrderSysID", "char", 21),
    ("InsertTimeStart", "char", 9), ("InsertTimeEnd", "char", 9), ("SInfo", "char", 33),
    ("IInfo", "int"), ("IsCancel", "int"),
])
ORDER_SET = _record("QrySearchOrderSet", 0x1036, 552, ORDER_MEMBERS)

QRY_TRADE = _record("QrySearchTradeParam", 0x103B, 114, [
    ("ExchangeID", "char"), ("InvestorID", "char", 16), ("BusinessUnitID", "char", 16),
    ("SecurityID", "char", 31), ("ShareholderID", "char", 11), ("TradeID", "char", 21),
    ("TradeTimeStart", "char", 9), ("TradeTimeEnd", "char", 9),
])
# The trade result set carries the trade's columns in its own order.
TRADE_SET = _record("QrySearchTradeSet", 0x103C, 232, [
    ("ExchangeID", "char"), ("DepartmentID", "char", 11), ("InvestorID", "char", 16),
    ("BusinessUnitID", "char", 16), ("ShareholderID", "char", 11), ("SecurityID", "char", 31),
    ("TradeID", "char", 21), ("Direction", "char"), ("OrderSysID", "char", 21),
    ("PbuID", "char", 11), ("OrderLocalID", "char", 13), ("Price", "double"), ("Volume", "int"),
    ("TradeDate", "char", 9), ("TradeTime", "char", 9), ("TradingDay", "char", 9),
    ("AccountID", "char", 21), ("CurrencyID", "char"), ("OrderRef", "int"),
])

QRY_TRADING_ACCOUNT = _record("QrySearchTradingAccountParam", 0x103F, 50, [
    ("InvestorID", "char", 16), ("CurrencyID", "char"), ("AccountID", "char", 21),
    ("AccountType", "char"), ("DepartmentID", "char", 11),
])
TRADING_ACCOUNT_SET = _record("QrySearchTradingAccountSet", 0x1040, 248, [
    ("DepartmentID", "char", 11), ("AccountID", "char", 21), ("CurrencyID", "char"),
    ("PreDeposit", "double"), ("UsefulMoney", "double"), ("FetchLimit", "double"),
    ("PreUnDeliveredMoney", "double"), ("UnDeliveredMoney", "double"), ("Deposit", "double"),
    ("Withdraw", "double"), ("FrozenCash", "double"), ("UnDeliveredFrozenCash", "double"),
    ("FrozenCommission", "double"), ("UnDeliveredFrozenCommission", "double"),
    ("Commission", "double"), ("UnDeliveredCommission", "double"), ("AccountType", "char"),
    ("InvestorID", "char", 16), ("BankID", "char"), ("BankAccountID", "char", 31),
    ("RoyaltyIn", "double"), ("RoyaltyOut", "double"), ("CreditSellAmount", "double"),
    ("CreditSellUseAmount", "double"), ("VirtualAssets", "double"),
    ("CreditSellFrozenAmount", "double"),
])

QRY_POSITION = _record("QrySearchPositionParam", 0x1043, 75, [
    ("ExchangeID", "char"), ("InvestorID", "char", 16), ("BusinessUnitID", "char", 16),
    ("SecurityID", "char", 31), ("ShareholderID", "char", 11),
])
_VOLUME = "int"
_MONEY = "double"
POSITION_SET = _record("QrySearchPositionSet", 0x1044, 400, [
    ("ExchangeID", "char"), ("InvestorID", "char", 16), ("BusinessUnitID", "char", 16),
    ("MarketID", "char"), ("ShareholderID", "char", 11), ("TradingDay", "char", 9),
    ("SecurityID", "char", 31), ("SecurityName", "char", 81),
] + [(name, _VOLUME) for name in (
    "HistoryPos", "HistoryPosFrozen", "TodayBSPos", "TodayBSPosFrozen", "TodayPRPos",
    "TodayPRPosFrozen", "TodaySMPos", "TodaySMPosFrozen")] + [
    ("HistoryPosPrice", "double"), ("TotalPosCost", _MONEY), ("PrePosition", _VOLUME),
    ("AvailablePosition", _VOLUME), ("CurrentPosition", _VOLUME), ("OpenPosCost", _MONEY),
    ("CreditBuyPos", _VOLUME), ("CreditSellPos", _VOLUME), ("TodayCreditSellPos", _VOLUME),
    ("CollateralOutPos", _VOLUME), ("RepayUntradeVolume", _VOLUME),
    ("RepayTransferUntradeVolume", _VOLUME), ("CollateralBuyUntradeAmount", _MONEY),
    ("CollateralBuyUntradeVolume", _VOLUME), ("CreditBuyAmount", _MONEY),
    ("CreditBuyUntradeAmount", _MONEY), ("CreditBuyFrozenMargin", _MONEY),
    ("CreditBuyInterestFee", _MONEY), ("CreditBuyUntradeVolume", _VOLUME),
    ("CreditSellAmount", _MONEY), ("CreditSellUntradeAmount", _MONEY),
    ("CreditSellFrozenMargin", _MONEY), ("CreditSellInterestFee", _MONEY),
    ("CreditSellUntradeVolume", _VOLUME), ("CollateralInPos", _VOLUME),
    ("CreditBuyFrozenCirculateMargin", _MONEY), ("CreditSellFrozenCirculateMargin", _MONEY),
    ("CloseProfit", _MONEY), ("TodayTotalOpenVolume", _VOLUME), ("TodayCommission", _MONEY),
])

# ---------------------------------------------------------------- the exchange

DEFAULT_ACCOUNT = {"AccountID": "8800001", "DepartmentID": "0001", "PreDeposit": 1_000_000.0}
SECURITY_NAMES = {"600000": "SPDB", "600036": "CMB"}
# Holdings at the start of the day: security -> (shares, cost price).
DEFAULT_HOLDINGS = {"600036": (2000, 31.5)}


def _text(value: bytes) -> str:
    return value.decode("gb2312", "replace")


def _now() -> tuple[bytes, bytes]:
    t = time.localtime()
    return time.strftime("%Y%m%d", t).encode(), time.strftime("%H:%M:%S", t).encode()


class Exchange:
    """The scripted exchange; see the module text.

    fill: share of each order's volume that trades at once (0 to 1).
    login: the login answer's settings (see `OrderEntryFront.login`).
    """

    def __init__(self, *, fill: float = 0.5, scramble: bool = False,
                 heartbeat_interval: float | None = None, notice: str = "trading day open"):
        self.front = OrderEntryFront(scramble=scramble, heartbeat_interval=heartbeat_interval)
        self.login = self.front.login
        self.fill = fill
        self.notice = notice
        self.lock = threading.RLock()
        self.orders: dict[bytes, dict] = {}      # OrderSysID -> order record values
        self.trades: list[dict] = []
        self.sessions: dict[int, tuple[int, int]] = {}   # connection index -> (front, session)
        self.positions: dict[str, dict] = {
            sec: {"history": shares, "today": 0, "cost": shares * price}
            for sec, (shares, price) in DEFAULT_HOLDINGS.items()}
        self.money = DEFAULT_ACCOUNT["PreDeposit"]
        self.frozen = 0.0
        self.errors: list[str] = []              # requests the exchange could not read
        # False: an order is taken, pushed and traded as usual, but its answer
        # 0x2001 is never sent (a client whose answer is lost or late).
        self.insert_answers = True
        # (error id, text): every order insert is refused with this answer
        # (an order the client's checks let through that the exchange will not take).
        self.refuse_inserts: tuple[int, str] | None = None
        # Called on the query front's reader thread before a query is answered,
        # as on_query(conn, request_id, query_id, pages): it returns the record
        # packages to send (pages, fewer, or none), and False instead to send
        # nothing at all, not even the end (it may hold the answer, close the
        # connection, ...). None: every query is answered at once.
        self.on_query = None
        # Set by a test to a function: each order's trade goes out before the
        # order's answer and its first return (a client meets a trade of an
        # order whose number it does not know yet), and trade_first(trade's
        # values) is called in between, on the trading front's reader thread
        # with the exchange's lock held. The client's API may hand the answer
        # over before a push that came earlier, so the function waits there
        # until the client has the trade.
        self.trade_first = None
        self.ignore_inserts = False
        self.after_answer = None
        # Orders kept unbooked and unanswered (hold_inserts), and the answers
        # of booked orders kept back (hold_answers): (connection, ...) each.
        self.hold_inserts = False
        self.held_inserts: list = []
        self.hold_answers = False
        self.held_answers: list = []
        # OrderSysIDs the query front leaves out of its answers (unlist_new:
        # each order booked from now on).
        self.unlisted: set[bytes] = set()
        self.unlist_new = False
        self._next_order = 0
        self._next_trade = 0
        self._dying = threading.Lock()           # die and revive take turns

    # ------------------------------------------------------------ life cycle

    @property
    def port(self) -> int:
        return self.front.port

    @property
    def trading(self):
        return self.front.trading

    @property
    def query(self):
        return self.front.query

    @property
    def address(self) -> str:
        return f"tcp://127.0.0.1:{self.port}"

    def start(self) -> "Exchange":
        self.front.start()
        trading, query = self.front.trading, self.front.query
        trading.on_message(LOGIN_REQUEST, self._on_login)
        trading.on_message(ORDER_INSERT, self._on_order_insert)
        trading.on_message(ORDER_ACTION, self._on_order_action)
        query.on_message(QUERY, self._on_query)
        day, clock = _now()
        trading.publish(PRIVATE_FLOW, NOTICE_PUSH, [(TRADING_NOTICE.field_id, TRADING_NOTICE.pack(
            NoticeSerial=1, InsertDate=day, InsertTime=clock, Content=self.notice))])
        trading.publish(PUBLIC_FLOW, MARKET_STATUS_PUSH, [(MARKET_STATUS.field_id, MARKET_STATUS.pack(
            MarketID=MARKET_SHA, MarketStatus=MARKET_CONTINUOUS))])
        return self

    def stop(self) -> None:
        self.front.stop()

    def __enter__(self) -> "Exchange":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def die(self) -> None:
        """Both fronts go away: connections are closed and new ones refused."""
        with self._dying:
            for front in (self.front.trading, self.front.query):
                front.refuse()
                for conn in front.connections:
                    conn.close()

    def revive(self) -> None:
        """Both fronts listen again on their ports, once a die under way (a
        handler's, on a front's thread) is over: else the front it had not
        reached yet would go away after this."""
        with self._dying:
            for front in (self.front.trading, self.front.query):
                front.accept()

    # ------------------------------------------------------------ sessions

    def _on_login(self, conn, rec) -> None:
        if not self.login["answer"]:
            return
        fields = self.front.login_answer(OrderEntryFront.request_id(rec))
        answer = RSP_USER_LOGIN.unpack(fields[0][1])
        with self.lock:
            self.sessions[conn.index] = (answer["FrontID"], answer["SessionID"])
        self.front.logins_answered += 1
        conn.send(1, LOGIN_ANSWER, fields)

    def _read(self, conn, rec, record):
        data = rec.field(record.field_id)
        if data is None or len(data) != record.size:
            self.errors.append(f"connection {conn.index}: message {rec.message_id:#06x} "
                               f"without a {record.size}-byte {record.name}")
            return None
        return record.unpack(data)

    @staticmethod
    def _answer(conn, message_id, record, values, error_id=0, error_msg=""):
        conn.send(1, message_id, [(record.field_id, record.pack(**values)),
                                  (RSP_INFO.field_id, RSP_INFO.pack(ErrorID=error_id, ErrorMsg=error_msg))])

    # ------------------------------------------------------------ orders

    def _on_order_insert(self, conn, rec) -> None:
        if self.hold_inserts:
            with self.lock:
                self.held_inserts.append((conn, rec))
            return
        self._take_insert(conn, rec)

    def release_inserts(self) -> int:
        """Takes the orders that `hold_inserts` kept, in the order they came,
        as if they came now; returns how many."""
        with self.lock:
            held, self.held_inserts = self.held_inserts, []
        for conn, rec in held:
            self._take_insert(conn, rec, answer=not conn.closed)
        return len(held)

    def send_held_answers(self) -> int:
        """Sends the answers that `hold_answers` kept (to connections still
        open); returns how many were kept."""
        with self.lock:
            held, self.held_answers = self.held_answers, []
        for conn, order_in in held:
            if not conn.closed:
                self._answer(conn, ORDER_INSERT_ANSWER, INPUT_ORDER, order_in)
        return len(held)

    def _take_insert(self, conn, rec, answer=True) -> None:
        order_in = self._read(conn, rec, INPUT_ORDER)
        if order_in is None or self.ignore_inserts:
            return
        volume, price = order_in["VolumeTotalOriginal"], order_in["LimitPrice"]
        if volume <= 0 or price <= 0 or self.refuse_inserts is not None:
            error_id, text = self.refuse_inserts or (ERR_BAD_ORDER, "volume and limit price must be above 0")
            if answer:
                self._answer(conn, ORDER_INSERT_ANSWER, INPUT_ORDER, order_in, error_id, text)
            return
        with self.lock:
            self._book_order(order_in, *self.sessions.get(conn.index, (0, 0)), conn if answer else None)

    def enter_order(self, security: str, volume: int, price: float, front_id: int, session_id: int,
                    order_ref: int) -> bytes:
        """Books an order as another program's connection would (its front,
        session and ref as given; a buy for the day); its returns go out on
        the private flow. Returns its OrderSysID."""
        order_in = INPUT_ORDER.unpack(INPUT_ORDER.pack(
            ExchangeID=EXCHANGE_SSE, InvestorID=self.login["user_id"], SecurityID=security,
            Direction=DIRECTION_BUY, LimitPrice=price, VolumeTotalOriginal=volume, OrderPriceType=b"2",
            TimeCondition=b"3", VolumeCondition=b"1", Operway=b"3", OrderRef=order_ref, LotType=b"1"))
        with self.lock:
            return self._book_order(order_in, front_id, session_id, None)

    def trade(self, sys_id: bytes, volume: int) -> None:
        """Fills `volume` of a resting order at its limit price (a trade on the
        private flow and the order again), connected client or not."""
        day, clock = _now()
        with self.lock:
            order = self.orders[sys_id]
            self._trade(order, volume, order["LimitPrice"], day, clock)

    def _book_order(self, order_in, front_id, session_id, conn) -> bytes:
        # With the lock held: an order taken, answered on `conn` (when given)
        # and pushed, and its share traded at once.
        volume, price = order_in["VolumeTotalOriginal"], order_in["LimitPrice"]
        day, clock = _now()
        self._next_order += 1
        sys_id = b"%08d" % self._next_order
        order_in["OrderSysID"] = sys_id
        order = {name: order_in[name] for name, *_ in INPUT_ORDER_MEMBERS if name in ORDER_NAMES}
        order.update(
            RequestID=order_in["UserRequestID"], FrontID=front_id, SessionID=session_id,
            OrderLocalID=b"%012d" % self._next_order, OrderSysID=sys_id,
            OrderStatus=OST_UNKNOWN, OrderSubmitStatus=OSS_INSERT_SUBMITTED,
            TradingDay=self.login["trading_day"].encode(), InsertUser=order_in["InvestorID"],
            InsertDate=day, InsertTime=clock, AccountID=DEFAULT_ACCOUNT["AccountID"],
            DepartmentID=DEFAULT_ACCOUNT["DepartmentID"], CurrencyID=CURRENCY_CNY,
            VolumeTraded=0, VolumeCanceled=0, Turnover=0.0)
        self.orders[sys_id] = order
        if self.unlist_new:
            self.unlisted.add(sys_id)
        if order["Direction"] == DIRECTION_BUY:
            self.frozen += price * volume
        traded = int(volume * self.fill)
        early = traded > 0 and self.trade_first is not None
        if early:
            self.trade_first(self._publish_trade(order, traded, price, day, clock))
        if self.insert_answers and conn is not None and self.hold_answers:
            self.held_answers.append((conn, dict(order_in)))
        elif self.insert_answers and conn is not None:
            self._answer(conn, ORDER_INSERT_ANSWER, INPUT_ORDER, order_in)
            if self.after_answer is not None:
                self.after_answer(conn)
        self._push_order(order)
        order.update(OrderStatus=OST_ACCEPTED, AcceptTime=clock)
        self._push_order(order)
        if traded > 0:
            self._trade(order, traded, price, day, clock, published=early)
        return sys_id

    def _publish_trade(self, order, volume, price, day, clock) -> dict:
        self._next_trade += 1
        trade = {name: order[name] for name, *_ in TRADE_MEMBERS if name in order}
        trade.update(TradeID=b"T%07d" % self._next_trade, Price=price, Volume=volume,
                     TradeDate=day, TradeTime=clock)
        self.trades.append(trade)
        self.trading.publish(PRIVATE_FLOW, TRADE_PUSH, [(TRADE.field_id, TRADE.pack(**trade))])
        return trade

    def _trade(self, order, volume, price, day, clock, published=False) -> None:
        if not published:
            self._publish_trade(order, volume, price, day, clock)
        order["VolumeTraded"] += volume
        order["Turnover"] += volume * price
        order["OrderStatus"] = (OST_ALL_TRADED if order["VolumeTraded"] >= order["VolumeTotalOriginal"]
                                else OST_PART_TRADED)
        self._book(order, volume, price)
        self._push_order(order)

    def _book(self, order, volume, price) -> None:
        """Moves money and shares for a trade."""
        security = _text(order["SecurityID"])
        pos = self.positions.setdefault(security, {"history": 0, "today": 0, "cost": 0.0})
        sign = 1 if order["Direction"] == DIRECTION_BUY else -1
        pos["today"] += sign * volume
        pos["cost"] += sign * volume * price
        self.money -= sign * volume * price
        if sign > 0:
            self.frozen -= volume * price

    def _push_order(self, order) -> None:
        self.trading.publish(PRIVATE_FLOW, ORDER_PUSH, [(ORDER.field_id, ORDER.pack(**order))])

    def _on_order_action(self, conn, rec) -> None:
        action = self._read(conn, rec, INPUT_ORDER_ACTION)
        if action is None:
            return
        with self.lock:
            order = self.orders.get(action["OrderSysID"])
            if order is None:
                for candidate in self.orders.values():
                    if (candidate["FrontID"], candidate["SessionID"], candidate["OrderRef"]) == \
                            (action["FrontID"], action["SessionID"], action["OrderRef"]):
                        order = candidate
            if order is None:
                self._answer(conn, ORDER_ACTION_ANSWER, INPUT_ORDER_ACTION, action, ERR_NO_ORDER, "no such order")
                return
            if order["OrderStatus"] in FINISHED:
                self._answer(conn, ORDER_ACTION_ANSWER, INPUT_ORDER_ACTION, action, ERR_ORDER_FINISHED,
                             "the order is finished")
                return
            _, clock = _now()
            left = order["VolumeTotalOriginal"] - order["VolumeTraded"]
            if order["Direction"] == DIRECTION_BUY:
                self.frozen -= left * order["LimitPrice"]
            action["OrderSysID"] = order["OrderSysID"]
            self._answer(conn, ORDER_ACTION_ANSWER, INPUT_ORDER_ACTION, action)
            order.update(VolumeCanceled=left, CancelTime=clock, CancelUser=order["InsertUser"],
                         OrderSubmitStatus=OSS_CANCEL_SUBMITTED,
                         OrderStatus=OST_PART_CANCELED if order["VolumeTraded"] else OST_ALL_CANCELED)
            self._push_order(order)

    # ------------------------------------------------------------ queries

    def _on_query(self, conn, rec) -> None:
        head = self._read(conn, rec, QRY_REQ_INFO)
        if head is None:
            return
        request_id, query_id = head["RequestID"], head["QueryID"]
        answer = {QRY_ORDER.field_id: (QRY_ORDER, ORDER_SET, self._order_rows),
                  QRY_TRADE.field_id: (QRY_TRADE, TRADE_SET, self._trade_rows),
                  QRY_POSITION.field_id: (QRY_POSITION, POSITION_SET, self._position_rows),
                  QRY_TRADING_ACCOUNT.field_id: (QRY_TRADING_ACCOUNT, TRADING_ACCOUNT_SET,
                                                 self._account_rows)}.get(query_id)
        rows = []
        if answer is not None:
            param_record, result, make_rows = answer
            param = self._read(conn, rec, param_record)
            if param is None:
                return
            with self.lock:
                rows = [result.pack(**row) for row in make_rows(param)]
        if self.on_query is not None:
            rows = self.on_query(conn, request_id, query_id, rows)
            if rows is False:
                return
        self.send_query_answer(conn, request_id, query_id, rows)

    @staticmethod
    def send_query_answer(conn, request_id, query_id, rows, end=True) -> None:
        """Answers a query: one record package per row, then the end package
        (unless end is False)."""
        result_id = query_id + 1
        for row in rows:
            conn.send(1, QUERY_ANSWER, [
                (QRY_RSP_INFO.field_id, QRY_RSP_INFO.pack(RequestID=request_id, FieldID=result_id,
                                                          EndFlag=MORE_FLAG)),
                (result_id, row)])
        if end:
            conn.send(1, QUERY_ANSWER, [(QRY_RSP_INFO.field_id, QRY_RSP_INFO.pack(
                RequestID=request_id, FieldID=result_id, EndFlag=END_FLAG))])

    @staticmethod
    def _matches(param, row, *names) -> bool:
        return all(not param[name] or param[name] == row[name] for name in names)

    def _order_rows(self, param):
        return [o for o in self.orders.values() if self._matches(param, o, "SecurityID", "OrderSysID")
                and o["OrderSysID"] not in self.unlisted]

    def _trade_rows(self, param):
        return [t for t in self.trades if self._matches(param, t, "SecurityID", "TradeID")]

    def _position_rows(self, param):
        rows = []
        for security, pos in sorted(self.positions.items()):
            row = {"SecurityID": security.encode()}
            if not self._matches(param, row, "SecurityID"):
                continue
            current = pos["history"] + pos["today"]
            row.update(ExchangeID=EXCHANGE_SSE, MarketID=MARKET_SHA, SecurityName=SECURITY_NAMES.get(security, ""),
                       TradingDay=self.login["trading_day"], HistoryPos=pos["history"],
                       TodayBSPos=pos["today"], PrePosition=pos["history"],
                       AvailablePosition=pos["history"], CurrentPosition=current,
                       TotalPosCost=pos["cost"], OpenPosCost=pos["cost"],
                       HistoryPosPrice=pos["cost"] / current if current else 0.0)
            rows.append(row)
        return rows

    def _account_rows(self, param):
        return [{"AccountID": DEFAULT_ACCOUNT["AccountID"], "DepartmentID": DEFAULT_ACCOUNT["DepartmentID"],
                 "CurrencyID": CURRENCY_CNY, "PreDeposit": DEFAULT_ACCOUNT["PreDeposit"],
                 "UsefulMoney": self.money - self.frozen, "FetchLimit": self.money - self.frozen,
                 "FrozenCash": self.frozen, "InvestorID": param["InvestorID"]}]


# ---------------------------------------------------------------- standalone


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="front.exchange", description="scripted test exchange")
    parser.add_argument("--fill", type=float, default=0.5, help="share of each order that trades")
    parser.add_argument("--insert-flux", type=int, default=0, help="orders per second (0: no limit)")
    parser.add_argument("--trading-day", default=None)
    parser.add_argument("--lifetime", type=float, default=600.0, help="seconds before the exchange stops")
    opts = parser.parse_args(argv)
    ports.serve_parent()   # the clients are those of the program that started this process

    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    with Exchange(fill=opts.fill) as ex:
        ex.login["insert_flux"] = opts.insert_flux
        if opts.trading_day:
            ex.login["trading_day"] = opts.trading_day
        print(ex.address, flush=True)

        def wait_for_end_of_input():
            try:
                while sys.stdin.readline():
                    pass
            except (OSError, ValueError):
                pass
            done.set()

        threading.Thread(target=wait_for_end_of_input, daemon=True).start()
        done.wait(opts.lifetime)
    return 0


if __name__ == "__main__":
    sys.exit(main())
