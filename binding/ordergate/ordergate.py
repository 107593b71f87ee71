"""Python classes over the flat functions of the extension module _ordergate."""
import _ordergate

# Read-only variables: the null markers and the VELO_ZEPH_ character constants.
cvar = _ordergate.cvar

# Where a subscribed private or public flow starts at login.
VELO_TERT_RESTART = _ordergate.VELO_TERT_RESTART
VELO_TERT_RESUME = _ordergate.VELO_TERT_RESUME
VELO_TERT_QUICK = _ordergate.VELO_TERT_QUICK

set_null = _ordergate.set_null
is_null = _ordergate.is_null


class CVeloZephTraderApi:
    @staticmethod
    def GetApiVersion():
        return _ordergate.CVeloZephTraderApi_GetApiVersion()
