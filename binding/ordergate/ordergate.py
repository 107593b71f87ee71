"""Python classes over the flat functions of the extension module _ordergate."""
import _ordergate


class CVeloZephTraderApi:
    @staticmethod
    def GetApiVersion():
        return _ordergate.CVeloZephTraderApi_GetApiVersion()
