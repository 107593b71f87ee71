"""Level-2 role of the test front: a market-data front on flow 1.

`Level2Front` runs a `ZephFront` that answers the level-2 login 0x3100 with
0x3101 (ZephRspUserLoginField of 508 bytes + ZephRspInfoField, values from
`login`), the logout 0x3102 with 0x3103, and each of the sixteen list requests
with one answer (request id + 1) per security code: the code's
ZephSpecificSecurityField and a ZephRspInfoField (`codes`, a
front.level1.HeldCodes, keeps what the front holds per connection and may
refuse, leave unanswered or hold back answers).  Pushes go out with
`conn.send(1, 0x430C, fields)`; the records below pack their fields.

    with Level2Front() as l2:
        l2.login.update(error_id=0, session_id=5)
        conn = l2.front.wait_connection()
        conn.wait_packages(1, message_id=0x3100)
"""

from __future__ import annotations

import struct

from .level1 import HeldCodes
from .server import ZephFront
from .udpfeed import UdpFeed
from .zeph import Record

LOGIN_REQUEST, LOGIN_ANSWER = 0x3100, 0x3101
LOGOUT_REQUEST, LOGOUT_ANSWER = 0x3102, 0x3103
LIST_REQUESTS = (0x4300, 0x4302, 0x4304, 0x4306, 0x4308, 0x430A, 0x4310, 0x4312,
                 0x4314, 0x4316, 0x4318, 0x431A, 0x431E, 0x4320, 0x4322, 0x4324)
PUSHES = {"market_data": 0x430C, "index": 0x430D, "transaction": 0x430E, "order_detail": 0x430F,
          "ph_market_data": 0x431C, "ph_transaction": 0x431D, "resend_transaction": 0x4326,
          "resend_order_detail": 0x4327}

RSP_INFO = Record("ZephRspInfoField", 0x0106, [("ErrorID", "int"), ("ErrorMsg", "char", 81)])

RSP_USER_LOGIN = Record("ZephRspUserLoginField", 0x0108, [
    ("LoginTime", "char", 9), ("LogInAccount", "char", 21), ("LogInAccountType", "char"),
    ("SystemName", "char", 41), ("FrontID", "int"), ("SessionID", "int"), ("MaxOrderRef", "char", 13),
    ("PrivateFlowCount", "int"), ("PublicFlowCount", "int"), ("UserRequestID", "int"),
    ("TradingDay", "char", 9), ("UserID", "char", 16), ("UserName", "char", 81), ("UserType", "char"),
    ("DepartmentID", "char", 11), ("InnerIPAddress", "char", 16), ("MacAddress", "char", 21),
    ("HDSerial", "char", 33), ("OrderInsertCommFlux", "int"), ("PasswordUpdatePeriod", "int"),
    ("PasswordRemainDays", "int"), ("NeedUpdatePassword", "int"), ("OrderActionCommFlux", "int"),
    ("Mobile", "char", 41), ("OuterIPAddress", "char", 16), ("CertSerial", "char", 129),
    ("OuterPort", "int"),
])

USER_LOGOUT = Record("ZephUserLogoutField", 0x0109, [("UserID", "char", 16), ("UserRequestID", "int")])

SPECIFIC_SECURITY = Record("ZephSpecificSecurityField", 0x7136, [
    ("ExchangeID", "char"), ("SecurityID", "char", 31)])

DEFAULT_LOGIN = {
    "answer": True,            # False: the login gets no answer
    "close_after": False,      # True: the connection closed just after the next login's answer (once)
    "error_id": 0, "error_msg": "",
    "front_id": 1, "session_id": 5, "trading_day": "20240102", "user_id": "user01",
    "login_time": "09:15:00", "system_name": "level2", "max_order_ref": "77",
    "private_count": 9, "public_count": 9,     # sent; the client must not pass them on
    "sub_error_id": 0, "sub_error_msg": "",    # result of every list answer
    "answer_lists": True,      # False: the list requests get no answer
}


class Level2Front:
    """A level-2 market-data front on 127.0.0.1 (see the module text)."""

    def __init__(self, *, scramble: bool = False, heartbeat_interval: float | None = None):
        self.login = dict(DEFAULT_LOGIN)
        self.logins_answered = 0
        # what the front holds for each connection, and how it answers (front.level1.HeldCodes)
        self.codes = HeldCodes(dict(zip(LIST_REQUESTS[1::2], LIST_REQUESTS[::2])))
        self.front = ZephFront("front", scramble=scramble, heartbeat_interval=heartbeat_interval, udp=True)
        self.udp: UdpFeed | None = None

    @property
    def port(self) -> int:
        return self.front.port

    def start(self) -> "Level2Front":
        self.front.start()
        self.udp = UdpFeed(self.front.udp_socket)
        self.front.on_message(LOGIN_REQUEST, self._on_login)
        self.front.on_message(LOGOUT_REQUEST, self._on_logout)
        for request in LIST_REQUESTS:
            self.front.on_message(request, self._on_list)
        return self

    def stop(self) -> None:
        if self.udp is not None:
            self.udp.stop()
        self.front.stop()

    def __enter__(self) -> "Level2Front":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def login_answer(self, request_id: int) -> list:
        s = self.login
        rsp = RSP_USER_LOGIN.pack(
            LoginTime=s["login_time"], SystemName=s["system_name"], FrontID=s["front_id"],
            SessionID=s["session_id"], MaxOrderRef=s["max_order_ref"],
            PrivateFlowCount=s["private_count"], PublicFlowCount=s["public_count"],
            UserRequestID=request_id, TradingDay=s["trading_day"], UserID=s["user_id"],
            InnerIPAddress="10.1.1.1", OuterPort=4242)
        return [(RSP_USER_LOGIN.field_id, rsp),
                (RSP_INFO.field_id, RSP_INFO.pack(ErrorID=s["error_id"], ErrorMsg=s["error_msg"]))]

    def _on_login(self, conn, rec) -> None:
        if not self.login["answer"]:
            return
        data = rec.field(0x0107) or b""
        request_id = struct.unpack_from("<i", data, 192)[0] if len(data) >= 196 else 0
        self.logins_answered += 1
        conn.send(1, LOGIN_ANSWER, self.login_answer(request_id))
        if self.login["close_after"]:
            self.login["close_after"] = False
            conn.close()

    def _on_logout(self, conn, rec) -> None:
        data = rec.field(USER_LOGOUT.field_id) or bytes(USER_LOGOUT.size)
        values = USER_LOGOUT.unpack(data)
        conn.send(1, LOGOUT_ANSWER, [
            (USER_LOGOUT.field_id, USER_LOGOUT.pack(UserID=values["UserID"],
                                                    UserRequestID=values["UserRequestID"])),
            (RSP_INFO.field_id, RSP_INFO.pack(ErrorID=0))])

    def _on_list(self, conn, rec) -> None:
        for tag, data in rec.fields:
            if tag == SPECIFIC_SECURITY.field_id:
                values = SPECIFIC_SECURITY.unpack(data)
                way = self.codes.received(conn, rec.message_id, values["ExchangeID"].decode("latin-1"),
                                          values["SecurityID"].decode("latin-1"))
                if not self.login.get("answer_lists", True) or way == "silent":
                    continue
                error = self.codes.refusal if way == "refuse" else (self.login["sub_error_id"],
                                                                     self.login["sub_error_msg"])
                result = RSP_INFO.pack(ErrorID=error[0], ErrorMsg=error[1])
                self.codes.send(conn, rec.message_id + 1, [(tag, data), (RSP_INFO.field_id, result)])
