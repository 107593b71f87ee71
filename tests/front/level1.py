"""Level-1 role of the test front: a market-data front.

`Level1Front` is a `ZephFront` that answers what a level-1 client asks on its
dialogue flow (flow 1):

- login 0x1002 -> 0x1003 (ZephRspUserLoginField 0x1003 + ZephRspInfoField
  0x1000), values from `login` (`answer`, `error_id`, `error_msg`,
  `trading_day`, `user_id`; `close_after`: the connection closed just after
  the next login's answer, once);
- logout 0x1004 -> 0x1005 (ZephUserLogoutField + ZephRspInfoField);
- a code-list subscription (0x3000, 0x3002, ... 0x800C) -> one answer (id + 1)
  per code: ZephSpecificSecurityField 0x100A + ZephRspInfoField, when
  `answer_codes` is set (the default);
- a market subscription (0x600A ... 0x8011) -> one answer with the market
  (ZephSpecificMarketField 0x100B) + ZephRspInfoField;
- the code answers carry `code_error` (ErrorID, ErrorMsg), (0, "") by default;
- `codes` (a `HeldCodes`) keeps, per connection, the codes the front holds
  for the client (each subscription's code accepted, each unsubscription's
  let go, in the order received) and may answer otherwise: `codes.way`
  (conn, message id, exchange, code) -> "answer", "refuse" (with
  `codes.refusal`) or "silent" (held, but not answered); `codes.stall()`
  keeps every answer back until `codes.release()` sends them, in order
  (`codes.stall(logins=True)`: the logins' answers too);
- a market-data mirror inquiry 0x300F -> `mirror["rows"]` packages 0x3010
  (ZephQryRspInfoField 0x101C + the code's whole market data 0x1006) and the
  closing package (EndFlag '3', `mirror["error_id"]`/`["error_msg"]`), when
  `mirror["answer"]` is set (the default); `mirror_answer(request_id, code,
  rows, error_id, error_msg)` gives those packages for a test to send itself.

Pushes and mirror answers go out with `conn.send(1, msg, fields)`; the records
are built with the `Record`s below, which follow the byte layouts alone
(`market_data_push(code, price, volume)` gives a quote's fields, and
`security_push(kind, code, exchange)` those of a push of one code of a kind of
`PUSHES`).

    with Level1Front() as front:
        conn = front.wait_connection()
        conn.wait_packages(1, message_id=0x1002)
        conn.send(1, 0x3004, [(MD_BASE.field_id, MD_BASE.pack(ExchangeID=b"1", ...))])
"""

from __future__ import annotations

import struct
import threading

from .server import ZephFront
from .zeph import Record

LOGIN_REQUEST, LOGIN_ANSWER = 0x1002, 0x1003
LOGOUT_REQUEST, LOGOUT_ANSWER = 0x1004, 0x1005
CODE_LIST_REQUESTS = (0x3000, 0x3002, 0x3005, 0x3007, 0x300A, 0x300C, 0x6000, 0x6002, 0x6005, 0x6007,
                      0x8000, 0x8002, 0x8005, 0x8007, 0x800A, 0x800C)
MARKET_REQUESTS = (0x600A, 0x600C, 0x600F, 0x6011, 0x800F, 0x8011)

RSP_INFO = Record("ZephRspInfoField", 0x1000, [("ErrorID", "int"), ("ErrorMsg", "char", 81)])
RSP_USER_LOGIN = Record("ZephRspUserLoginField", 0x1003, [
    ("UserRequestID", "int"), ("DepartmentID", "char", 11), ("LogInAccount", "char", 21),
    ("LogInAccountType", "char"), ("FrontID", "int"), ("SessionID", "int"), ("MaxOrderRef", "int"),
    ("PrivateFlowCount", "int"), ("PublicFlowCount", "int"), ("LoginTime", "char", 9),
    ("SystemName", "char", 41), ("TradingDay", "char", 9), ("UserID", "char", 16),
    ("UserName", "char", 81), ("UserType", "char"), ("OrderInsertCommFlux", "int"),
    ("OrderActionCommFlux", "int"), ("PasswordExpiryDate", "char", 9), ("NeedUpdatePassword", "int"),
    ("CertSerial", "char", 129), ("InnerIPAddress", "char", 16), ("OuterIPAddress", "char", 16),
    ("MacAddress", "char", 21),
])
USER_LOGOUT = Record("ZephUserLogoutField", 0x1004, [("UserRequestID", "int"), ("UserID", "char", 16)])
SPECIFIC_SECURITY = Record("ZephSpecificSecurityField", 0x100A, [("ExchangeID", "char"), ("SecurityID", "char", 31)])
SPECIFIC_MARKET = Record("ZephSpecificMarketField", 0x100B, [("MarketID", "char")])
REQ_USER_LOGIN = Record("ZephReqUserLoginField", 0x1002, [
    ("UserRequestID", "int"), ("LogInAccount", "char", 21), ("LogInAccountType", "char"),
    ("DepartmentID", "char", 11), ("AuthMode", "char"), ("Password", "char", 41),
    ("UserProductInfo", "char", 11), ("InterfaceProductInfo", "char", 33), ("TerminalInfo", "char", 256),
    ("InnerIPAddress", "char", 16), ("OuterIPAddress", "char", 16), ("MacAddress", "char", 21),
    ("Lang", "char"), ("DynamicPassword", "char", 41), ("DeviceID", "char", 129),
    ("CertSerial", "char", 129), ("DeviceType", "char"),
])

MARKET_DATA_PUSH = 0x3004
MARKET_DATA_BASE = Record("ZephMarketDataBaseField", 0x100C,
                          [("ExchangeID", "char"), ("SecurityID", "char", 31), ("SecurityName", "char", 81)])
MARKET_DATA_LAST_MATCH = Record("ZephMarketDataLastMatchField", 0x100E, [
    ("LastPrice", "double"), ("Volume", "long"), ("Turnover", "double"), ("TradingCount", "long"),
    ("PERatio1", "double"), ("PERatio2", "double"), ("PriceUpDown1", "double"), ("PriceUpDown2", "double"),
    ("OpenInterest", "long"), ("HighestPrice", "double"), ("LowestPrice", "double"), ("IOPV", "double")])


def market_data_push(code: str, price: float, volume: int = 0, exchange: bytes = b"1") -> list:
    """The fields of a market-data push 0x3004: a code's base field and its last trade."""
    return [(MARKET_DATA_BASE.field_id, MARKET_DATA_BASE.pack(ExchangeID=exchange, SecurityID=code,
                                                               SecurityName="N" + code)),
            (MARKET_DATA_LAST_MATCH.field_id, MARKET_DATA_LAST_MATCH.pack(LastPrice=price, Volume=volume))]


# The pushes by subscription kind, and the single records some of them carry
# (the record of one code: its members up to the code and the exchange, the
# rest zero up to the registered size). Market data (0x3004, 0x8004) is merged
# from parts: market_data_push.
PUSHES = {"market_data": 0x3004, "ph_market_data": 0x3009, "special_market_data": 0x300E,
          "simplify_market_data": 0x6004, "security_status": 0x6009, "market_status": 0x600E,
          "imc_params": 0x6013, "sp_market_data": 0x8004, "sp_simplify_market_data": 0x8009,
          "sp_security_status": 0x800E, "sp_market_status": 0x8013}
_DATED_HEAD = [("TradingDay", "char", 9), ("SecurityID", "char", 31), ("ExchangeID", "char")]
_CODE_HEAD = [("ExchangeID", "char"), ("SecurityID", "char", 31)]
SECURITY_RECORDS = {   # push kind -> (the record's head, its whole size)
    "ph_market_data": (Record("ZephPHMarketDataField", 0x1007, _DATED_HEAD), 208),
    "special_market_data": (Record("ZephSpecialMarketDataField", 0x1017, _DATED_HEAD), 160),
    "simplify_market_data": (Record("ZephSimplifyMarketDataField", 0x1008, _CODE_HEAD), 216),
    "security_status": (Record("ZephSecurityStatusField", 0x1019, _CODE_HEAD), 116),
}
SECURITY_RECORDS["sp_simplify_market_data"] = SECURITY_RECORDS["simplify_market_data"]
SECURITY_RECORDS["sp_security_status"] = SECURITY_RECORDS["security_status"]


def security_push(kind: str, code: str, exchange: bytes = b"1") -> list:
    """The fields of a push of one code of a kind of PUSHES that names codes."""
    if kind in ("market_data", "sp_market_data"):
        return market_data_push(code, 0.0, exchange=exchange)
    head, size = SECURITY_RECORDS[kind]
    return [(head.field_id, head.pack(ExchangeID=exchange, SecurityID=code).ljust(size, b"\0"))]


QRY_RSP_INFO = Record("ZephQryRspInfoField", 0x101C, [
    ("UserRequestID", "int"), ("EndFlag", "char"), ("ErrorID", "int"), ("ErrorMsg", "char", 81)])
INQUIRY_MARKET_DATA = Record("ZephInquiryMarketDataField", 0x1016, [
    ("UserRequestID", "int"), ("ExchangeID", "char"), ("SecurityID", "char", 31)])
MIRROR_REQUEST, MIRROR_ANSWER = 0x300F, 0x3010
MARKET_DATA_ID, MARKET_DATA_SIZE = 0x1006, 464  # SecurityID at 9, ExchangeID at 40


def full_market_data(code: bytes, exchange: bytes) -> bytes:
    """A whole market-data record of a code (the rest zero)."""
    record = bytearray(MARKET_DATA_SIZE)
    record[9:9 + len(code)] = code
    record[40:41] = exchange
    return bytes(record)


def mirror_answer(request_id: int, code: bytes, exchange: bytes = b"1", rows: int = 1, error_id: int = 0,
                  error_msg: str = "") -> list:
    """The packages (message id, fields) of a mirror inquiry's answer."""
    packages = [(MIRROR_ANSWER, [(QRY_RSP_INFO.field_id, QRY_RSP_INFO.pack(UserRequestID=request_id, EndFlag=b"1")),
                                 (MARKET_DATA_ID, full_market_data(code, exchange))]) for _ in range(rows)]
    packages.append((MIRROR_ANSWER, [(QRY_RSP_INFO.field_id, QRY_RSP_INFO.pack(
        UserRequestID=request_id, EndFlag=b"3", ErrorID=error_id, ErrorMsg=error_msg))]))
    return packages


class HeldCodes:
    """What a front holds for each of its connections: (subscription message
    id, exchange, code), a subscription's codes taken as they are accepted, an
    unsubscription's let go, in the order the connection received them (a new
    connection holds nothing). `way` (None: every code answered) says how a
    code is answered; `stall()` holds every answer back, `release()` sends
    them in order and answers at once again."""

    def __init__(self, pairs: dict[int, int]):
        self.unsubscriptions = dict(pairs)     # unsubscription id -> its subscription's id
        self.subscriptions = set(pairs.values())
        self.way = None
        self.refusal = (11, "refused")
        self.by_connection: dict[int, set] = {}
        self._lock = threading.Lock()
        self._stalled: list | None = None
        self._logins_stalled = False

    def received(self, conn, message_id: int, exchange: str, code: str) -> str:
        """Records a code of a request; returns how it is answered."""
        way = self.way(conn, message_id, exchange, code) if self.way is not None else "answer"
        with self._lock:
            held = self.by_connection.setdefault(conn.index, set())
            if message_id in self.unsubscriptions:
                held.discard((self.unsubscriptions[message_id], exchange, code))
            elif message_id in self.subscriptions and way != "refuse":
                held.add((message_id, exchange, code))
        return way

    def held(self, conn, message_id: int | None = None) -> set:
        """(exchange, code) held for a connection, of the subscription message
        id given or of any."""
        with self._lock:
            held = self.by_connection.get(conn.index, set())
            return {(exchange, code) for kind, exchange, code in held if message_id in (None, kind)}

    def send(self, conn, message_id: int, fields, login: bool = False) -> None:
        with self._lock:
            if self._stalled is not None and (self._logins_stalled or not login):
                self._stalled.append((conn, message_id, fields))
                return
            conn.send(1, message_id, fields)

    def stall(self, logins: bool = False) -> None:
        with self._lock:
            if self._stalled is None:
                self._stalled = []
            self._logins_stalled = logins

    def release(self) -> None:
        with self._lock:
            stalled, self._stalled = self._stalled or [], None
            for conn, message_id, fields in stalled:
                if not conn.closed:
                    conn.send(1, message_id, fields)


DEFAULT_LOGIN = {"answer": True, "error_id": 0, "error_msg": "", "trading_day": "20240102", "user_id": "user01",
                 "close_after": False}


def _request_id(rec) -> int:
    data = rec.fields[0][1] if rec.fields else b""
    return struct.unpack_from("<i", data)[0] if len(data) >= 4 else 0


class Level1Front(ZephFront):
    """A market-data front (see the module text)."""

    def __init__(self, **kwargs):
        super().__init__("front", **kwargs)
        self.login = dict(DEFAULT_LOGIN)
        self.answer_codes = True
        self.code_error = (0, "")
        self.mirror = {"answer": True, "rows": 1, "error_id": 0, "error_msg": ""}
        self.logins_answered = 0
        self.codes = HeldCodes(dict(zip(CODE_LIST_REQUESTS[1::2], CODE_LIST_REQUESTS[::2])))
        self.on_message(LOGIN_REQUEST, self._on_login)
        self.on_message(LOGOUT_REQUEST, self._on_logout)
        for msg in CODE_LIST_REQUESTS:
            self.on_message(msg, self._on_codes)
        for msg in MARKET_REQUESTS:
            self.on_message(msg, self._on_market)
        self.on_message(MIRROR_REQUEST, self._on_mirror)

    def _result(self, error_id: int = 0, error_msg: str = "") -> tuple:
        return (RSP_INFO.field_id, RSP_INFO.pack(ErrorID=error_id, ErrorMsg=error_msg))

    def _on_login(self, conn, rec) -> None:
        s = self.login
        if not s["answer"]:
            return
        self.logins_answered += 1
        rsp = RSP_USER_LOGIN.pack(UserRequestID=_request_id(rec), TradingDay=s["trading_day"], UserID=s["user_id"])
        self.codes.send(conn, LOGIN_ANSWER, [(RSP_USER_LOGIN.field_id, rsp), self._result(s["error_id"], s["error_msg"])],
                        login=True)
        if s["close_after"]:
            s["close_after"] = False
            conn.close()

    def _on_logout(self, conn, rec) -> None:
        conn.send(1, LOGOUT_ANSWER, [
            (USER_LOGOUT.field_id, USER_LOGOUT.pack(UserRequestID=_request_id(rec), UserID=self.login["user_id"])),
            self._result()])

    def _on_codes(self, conn, rec) -> None:
        for tag, data in rec.fields:
            if tag == SPECIFIC_SECURITY.field_id:
                values = SPECIFIC_SECURITY.unpack(data)
                way = self.codes.received(conn, rec.message_id, values["ExchangeID"].decode("latin-1"),
                                          values["SecurityID"].decode("latin-1"))
                if not self.answer_codes or way == "silent":
                    continue
                error = self.codes.refusal if way == "refuse" else self.code_error
                self.codes.send(conn, rec.message_id + 1, [(tag, data), self._result(*error)])

    def _on_market(self, conn, rec) -> None:
        for tag, data in rec.fields:
            if tag == SPECIFIC_MARKET.field_id:
                conn.send(1, rec.message_id + 1, [(tag, data[:1]), self._result()])

    def _on_mirror(self, conn, rec) -> None:
        m = self.mirror
        if not m["answer"]:
            return
        data = rec.field(INQUIRY_MARKET_DATA.field_id) or bytes(INQUIRY_MARKET_DATA.size)
        values = INQUIRY_MARKET_DATA.unpack(data)
        for message, fields in mirror_answer(values["UserRequestID"], values["SecurityID"],
                                             values["ExchangeID"] or b"1", m["rows"], m["error_id"],
                                             m["error_msg"]):
            conn.send(1, message, fields)
