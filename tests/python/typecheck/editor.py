"""What an editor shows of a program written as the README writes it: callbacks
overridden without annotations, with the parameter names the tables give, get
their parameters' types from the base class (pyright); constants show their
values. tests/python/test_typing.py checks each `reveal_type(...)  # T: type`
line against pyright's answer, and that neither pyright nor mypy reports an
error here. Never run."""
import depthgate as dg
import ordergate as og
import quotegate as qg


class Trader(og.CVeloZephTraderSpi):
    def OnFrontDisconnected(self, reason):
        reveal_type(reason)  # T: int

    def OnRspUserLogin(self, field, rsp_info, request_id):
        reveal_type(field)  # T: CVeloZephRspUserLoginField
        reveal_type(rsp_info.ErrorID)  # T: int

    # A query's last call may come without a record.
    def OnRspQryOrder(self, field, rsp_info, request_id, is_last):
        reveal_type(field)  # T: CVeloZephOrderField | None
        reveal_type(is_last)  # T: bool

    def OnRtnOrder(self, field):
        reveal_type(field.Direction)  # T: str


# Names of the program's own are no error (the override then declares its types).
class Reader(og.CVeloZephTraderSpi):
    def OnRtnTrade(self, trade):
        pass

    def OnRspQryPosition(self, position: og.CVeloZephPositionField | None, info: og.CVeloZephRspInfoField,
                         request_id: int, last: bool) -> None:
        pass


class Quotes(qg.CVeloZephXMdSpi):
    def OnRspInquiryMarketDataMirror(self, field, rsp_info, request_id, is_last):
        reveal_type(field)  # T: CVeloZephMarketDataField | None


class Books(dg.CVeloZephLev2MdSpi):
    def OnRtnMarketData(self, market_data, bid_count, bid_volumes, ask_count, ask_volumes):
        reveal_type(market_data["ExchangeID"])  # T: bytes
        reveal_type(bid_volumes)  # T: tuple[int, ...] | None


# Constants with their values.
reveal_type(og.cvar.VELO_ZEPH_D_Buy)  # T: Literal['0']
reveal_type(qg.cvar.VELO_ZEPH_EXD_SZSE)  # T: Literal['2']
reveal_type(og.VELO_TERT_QUICK)  # T: Literal[2]
reveal_type(dg.VELO_ZEPH_EXD_SSE)  # T: Literal['1']

# What the modules accept besides the members' values.
api = og.CVeloZephTraderApi.CreateZephTraderApi("/tmp/flows/")
api.RegisterSpi(None)
og.is_null(None)
qg.set_null(None)
dg.set_null(None)
