"""Rapid and funds-flow data through _quotegate from the test front's derive
server, after the login at its level-1 front: the local answers, the keys sent
to the server once it is connected, and the merged pushes."""
import queue

import pytest

import quotegate as qg
import waiting
from front.derive import FUNDS_BASE, RAPID_BASE, RAPID_BEST_PRICE, RETAIL_BUY, DeriveServer
from front.level1 import Level1Front, SPECIFIC_SECURITY

WAIT = waiting.GUARD  # every wait is bounded by the hang guard
OK = "QXL:正确"


class Spi(qg.CVeloZephXMdSpi):
    def __init__(self):
        super().__init__()
        self.events = queue.Queue()

    def OnFrontConnected(self):
        self.events.put(("connected",))

    def OnRspUserLogin(self, login, info, request_id):
        self.events.put(("login", info.ErrorID))

    def answer(self, name, security, info):
        self.events.put((name, security.ExchangeID, security.SecurityID, info.ErrorID, info.ErrorMsg))

    def OnRspSubRapidMarketData(self, security, info):
        self.answer("subrapid", security, info)

    def OnRspSubFundsFlowMarketData(self, security, info):
        self.answer("subfunds", security, info)

    def OnRtnRapidMarketData(self, data):
        self.events.put(("rapid", data.ExchangeID, data.SecurityID, data.DataTimeStamp, data.BidPrice1,
                         data.BidVolume1))

    def OnRtnFundsFlowMarketData(self, data):
        self.events.put(("funds", data.ExchangeID, data.SecurityID, data.UpdateTime, data.RetailBuyTurnover,
                         data.RetailBuyVolume))

    def next(self):
        return waiting.get(self.events, "the next callback")


@pytest.fixture
def servers():
    with Level1Front() as front, DeriveServer() as derive:
        derive.answer_error = 1  # the server's own answers must never reach the program
        yield front, derive


def test_rapid_and_funds_flow_from_a_derive_server(servers):
    front, derive = servers
    api = qg.CVeloZephXMdApi.CreateZephXMdApi()
    spi = Spi()
    try:
        api.RegisterSpi(spi)
        api.RegisterFront(f"tcp://127.0.0.1:{front.port}")
        api.RegisterDeriveServer(f"tcp://127.0.0.1:{derive.port}")
        api.Init()
        assert spi.next() == ("connected",)
        assert api.SubscribeRapidMarketData([b"600000"], "1") == -1  # before the login
        assert api.ReqUserLogin(qg.CVeloZephReqUserLoginField(), 1) == 0
        assert spi.next() == ("login", 0)

        conn = derive.wait_connection(timeout=WAIT)
        assert conn.wait_packages(1, message_id=0x1002, timeout=WAIT)[0].fields == [(0x1002, bytes(736))]
        assert api.SubscribeRapidMarketData([b"600000", b"600036"], "1") == 0
        assert api.SubscribeFundsFlowMarketData([b"000001"], "2") == 0
        assert spi.next() == ("subrapid", "\x00", "", 0, OK)
        assert spi.next() == ("subfunds", "\x00", "", 0, OK)
        rapid = conn.wait_packages(1, message_id=0xA000, timeout=WAIT)[0].fields
        assert [SPECIFIC_SECURITY.unpack(data)["SecurityID"] for _, data in rapid] == [b"600000", b"600036"]
        funds = conn.wait_packages(1, message_id=0xA005, timeout=WAIT)[0].fields
        assert SPECIFIC_SECURITY.unpack(funds[0][1]) == {"ExchangeID": b"2", "SecurityID": b"000001"}

        base = (RAPID_BASE.field_id, RAPID_BASE.pack(SecurityID="600000", ExchangeID=b"1", DataTimeStamp=93000000))
        best = (RAPID_BEST_PRICE.field_id, RAPID_BEST_PRICE.pack(BidPrice1=10.49, BidVolume1=500))
        conn.send(1, 0xA004, [base, best])
        assert spi.next() == ("rapid", "1", "600000", 93000000, 10.49, 500)
        conn.send(1, 0xA009, [
            (FUNDS_BASE.field_id, FUNDS_BASE.pack(ExchangeID=b"2", SecurityID="000001", UpdateTime="09:30:00")),
            (RETAIL_BUY.field_id, RETAIL_BUY.pack(RetailBuyTurnover=1000.5, RetailBuyVolume=100))])
        assert spi.next() == ("funds", "2", "000001", "09:30:00", 1000.5, 100)
        assert spi.events.empty()
    finally:
        api.Release()
