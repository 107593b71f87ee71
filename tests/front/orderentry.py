"""Order-entry mode of the test front: a trading front and its query front.

`OrderEntryFront` runs two `ZephFront`s on 127.0.0.1: the trading front on a
system-chosen port P and the query front on P + 1, where the client's query
session connects after its trading login.  The trading front answers the
login request 0x1002 with 0x1003 (ZephRspUserLoginField + ZephRspInfoField,
values from `login`) and the logout 0x1004 with 0x1005; pushes on the private
(2) and public (3) flows go out with `trading.publish(flow, msg, fields)`.
Everything else is the `ZephFront` of server.py (records, waits, handlers).

    with OrderEntryFront() as oe:
        oe.login.update(error_id=0, trading_day="20240102", front_id=7)
        conn = oe.trading.wait_connection()
        q = oe.query.wait_connection()            # after the client's login
        q.wait_packages(1, message_id=0x1008)     # the token login
"""

from __future__ import annotations

import struct

from .server import ZephFront
from .zeph import Record

LOGIN_REQUEST = 0x1002
LOGIN_ANSWER = 0x1003
LOGOUT_REQUEST = 0x1004
LOGOUT_ANSWER = 0x1005
QUERY_LOGIN = 0x1008

RSP_INFO = Record("ZephRspInfoField", 0x0106, [("ErrorID", "int"), ("ErrorMsg", "char", 81)])

RSP_USER_LOGIN = Record("ZephRspUserLoginField", 0x0108, [
    ("UserRequestID", "int"), ("DepartmentID", "char", 11), ("LogInAccount", "char", 21),
    ("LogInAccountType", "char"), ("FrontID", "int"), ("SessionID", "int"), ("MaxOrderRef", "int"),
    ("PrivateFlowCount", "int"), ("PublicFlowCount", "int"), ("LoginTime", "char", 9),
    ("SystemName", "char", 41), ("TradingDay", "char", 9), ("UserID", "char", 16),
    ("UserName", "char", 81), ("UserType", "char"), ("OrderInsertCommFlux", "int"),
    ("OrderActionCommFlux", "int"), ("PasswordExpiryDate", "char", 9), ("NeedUpdatePassword", "int"),
    ("CertSerial", "char", 129), ("InnerIPAddress", "char", 16), ("OuterIPAddress", "char", 16),
    ("MacAddress", "char", 21),
])

USER_LOGOUT = Record("ZephUserLogoutField", 0x0109, [("UserRequestID", "int"), ("UserID", "char", 16)])

QRY_USER_LOGIN = Record("ZephQryUserLoginField", 0x1159, [
    ("FrontID", "int"), ("SessionID", "int"), ("UserID", "char", 16)])

CONNECTION_INFO = Record("ZephConnectionInfoField", 0x0006, [
    ("UserRequestID", "int"), ("InnerIPAddress", "char", 16), ("InnerPort", "int"),
    ("OuterIPAddress", "char", 16), ("OuterPort", "int"), ("MacAddress", "char", 21)])

DEFAULT_LOGIN = {
    "answer": True,          # False: the login request gets no answer
    "error_id": 0, "error_msg": "",
    "front_id": 1, "session_id": None,   # None: 100 + the number of logins answered
    "user_id": "user01", "trading_day": "20240102",
    "private_count": None, "public_count": None,   # None: what the front's flows hold
    "insert_flux": 0, "action_flux": 0,
}


class OrderEntryFront:
    """A trading front on port P and a query front on P + 1 (see the module text)."""

    def __init__(self, *, scramble: bool = False, heartbeat_interval: float | None = None,
                 attempts: int = 20):
        self.scramble = scramble
        self.heartbeat_interval = heartbeat_interval
        self.attempts = attempts
        self.login = dict(DEFAULT_LOGIN)
        self.logins_answered = 0
        self.trading: ZephFront | None = None
        self.query: ZephFront | None = None

    @property
    def port(self) -> int:
        return self.trading.port

    @property
    def query_port(self) -> int:
        return self.query.port

    def start(self) -> "OrderEntryFront":
        for _ in range(self.attempts):
            trading = ZephFront("front", scramble=self.scramble,
                                heartbeat_interval=self.heartbeat_interval).start()
            if trading.port >= 65535:
                trading.stop()
                continue
            try:
                query = ZephFront("front", scramble=self.scramble, heartbeat_interval=self.heartbeat_interval,
                                  port=trading.port + 1).start()
            except OSError:           # port + 1 taken: take another pair
                trading.stop()
                continue
            self.trading, self.query = trading, query
            trading.on_message(LOGIN_REQUEST, self._on_login)
            trading.on_message(LOGOUT_REQUEST, self._on_logout)
            return self
        raise OSError("no free pair of ports P, P + 1")

    def stop(self) -> None:
        for front in (self.query, self.trading):
            if front is not None:
                front.stop()

    def __enter__(self) -> "OrderEntryFront":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @staticmethod
    def request_id(rec) -> int:
        data = rec.fields[0][1] if rec.fields else b""
        return struct.unpack_from("<i", data)[0] if len(data) >= 4 else 0

    def login_answer(self, request_id: int) -> list:
        """The two fields of the login answer from the current settings."""
        s = self.login
        session_id = s["session_id"] if s["session_id"] is not None else 100 + self.logins_answered
        private = s["private_count"] if s["private_count"] is not None else self.trading.stored(2)
        public = s["public_count"] if s["public_count"] is not None else self.trading.stored(3)
        rsp = RSP_USER_LOGIN.pack(
            UserRequestID=request_id, FrontID=s["front_id"], SessionID=session_id,
            PrivateFlowCount=private, PublicFlowCount=public, TradingDay=s["trading_day"],
            UserID=s["user_id"], OrderInsertCommFlux=s["insert_flux"], OrderActionCommFlux=s["action_flux"])
        return [(RSP_USER_LOGIN.field_id, rsp),
                (RSP_INFO.field_id, RSP_INFO.pack(ErrorID=s["error_id"], ErrorMsg=s["error_msg"]))]

    def _on_login(self, conn, rec) -> None:
        if not self.login["answer"]:
            return
        fields = self.login_answer(self.request_id(rec))
        self.logins_answered += 1
        conn.send(1, LOGIN_ANSWER, fields)

    def _on_logout(self, conn, rec) -> None:
        conn.send(1, LOGOUT_ANSWER, [
            (USER_LOGOUT.field_id, USER_LOGOUT.pack(UserRequestID=self.request_id(rec), UserID=self.login["user_id"])),
            (RSP_INFO.field_id, RSP_INFO.pack(ErrorID=0))])
