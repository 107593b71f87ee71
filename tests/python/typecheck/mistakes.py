"""Typical mistakes of programs that use the modules, each of which mypy must
reject on its own line with the error code after `# E:` (tests/python/test_typing.py
checks them one by one, and that nothing else is reported). Never run."""
import depthgate as dg
import ordergate as og
import quotegate as qg

C = og.cvar

# Structure members: typed by their values, and no other attributes.
order = og.CVeloZephInputOrderField()
order.LimitPrice = "10.50"  # E: assignment
order.VolumeTotalOriginal = 1.5  # E: assignment
order.SecurityID = 600000  # E: assignment
order.LimitPrise = 10.5  # E: attr-defined
price: str = order.LimitPrice  # E: assignment
volume: int = order.LimitPrice  # E: assignment

# Constants: cvar's variables are read-only, module integers final.
C.VELO_ZEPH_D_Buy = "0"  # E: misc
og.VELO_TERT_RESUME = 2  # E: misc
direction: int = C.VELO_ZEPH_D_Buy  # E: assignment

# Operations: their names, argument counts and types, results.
api = og.CVeloZephTraderApi.CreateZephTraderApi("/tmp/flows/")
api.ReqOrderInsrt(order, 1)  # E: attr-defined
api.ReqOrderInsert(order)  # E: call-arg
api.ReqOrderInsert(order, "1")  # E: arg-type
api.ReqOrderInsert(og.CVeloZephInputOrderActionField(), 1)  # E: arg-type
api.ReqOrderInsert(qg.CVeloZephReqUserLoginField(), 1)  # E: arg-type
api.ReqOrderInsert(order=order, request_id=1)  # E: call-arg
api.SubscribePrivateTopic("resume")  # E: arg-type
api.RegisterSpi(qg.CVeloZephXMdSpi())  # E: arg-type
answer: str = api.ReqOrderInsert(order, 1)  # E: assignment
og.CVeloZephTraderApi.CreateZephTraderApi("/tmp/flows/", "yes")  # E: arg-type
md = qg.CVeloZephXMdApi.CreateZephXMdApi()
md.SubscribeMarketData(["600000"], qg.cvar.VELO_ZEPH_EXD_SSE)  # E: list-item
md.SubscribeMarketData([b"600000"])  # E: call-arg
depth = dg.CVeloZephLev2MdApi.CreateZephLev2MdApi(dg.VELO_ZEPH_MST_TCP, 1)  # E: arg-type


# Callbacks: a subclass's overrides must take what the API passes.
class Trader(og.CVeloZephTraderSpi):
    def OnRtnOrder(self, trade: og.CVeloZephTradeField) -> None:  # E: override
        pass

    def OnRspOrderInsert(self, order: og.CVeloZephInputOrderField | None,  # E: override
                         info: og.CVeloZephRspInfoField) -> None:
        pass

    def OnRspQryOrder(self, order: og.CVeloZephOrderField | None, info: og.CVeloZephRspInfoField,
                      request_id: int, last: bool) -> None:
        print(order.OrderSysID)  # E: union-attr

    def OnFrontDisconnected(self, reason: str) -> None:  # E: override
        pass

    def OnRtnTrade(self, trade: og.CVeloZephTradeField) -> None:
        trade.Volume = "100"  # E: assignment


class Books(dg.CVeloZephLev2MdSpi):
    def OnRtnIndex(self, index: dg.CVeloZephLev2TransactionFieldDict) -> None:  # E: override
        pass

    def OnRtnTransaction(self, transaction: dg.CVeloZephLev2TransactionFieldDict) -> None:
        print(transaction["TradePrise"])  # E: typeddict-item

    def OnRspSubMarketData(self, security: dg.CVeloZephSpecificSecurityFieldDict | None,
                           info: dg.CVeloZephRspInfoFieldDict, request_id: int, last: bool) -> None:
        exchange: str = security["ExchangeID"] if security else ""  # E: assignment


# A query's last answer may come without a record: an override must take None.
class Queries(og.CVeloZephTraderSpi):
    def OnRspQryTrade(self, field: og.CVeloZephTradeField, rsp_info: og.CVeloZephRspInfoField,  # E: override
                      request_id: int, is_last: bool) -> None:
        pass


# Level 2's codes are bytes in a record, str as constants: never equal.
def on_exchange(record: dg.CVeloZephLev2TransactionFieldDict) -> bool:
    return record["ExchangeID"] == dg.VELO_ZEPH_EXD_SSE  # E: comparison-overlap


# The API classes: only the factory makes an object, whose parameters take no names;
# set_null of the order-entry module takes only a text value.
og.CVeloZephTraderApi()  # E: abstract
og.CVeloZephTraderApi.CreateZephTraderApi(flow_path="/tmp/flows/")  # E: call-arg
qg.CVeloZephXMdApi.CreateZephXMdApi(md_sub_mode="0")  # E: call-arg
og.set_null(None)  # E: arg-type
og.set_null(0)  # E: arg-type
