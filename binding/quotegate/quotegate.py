"""Python classes over the flat functions of the extension module _quotegate."""
import _quotegate


class CVeloZephXMdApi:
    @staticmethod
    def GetApiVersion():
        return _quotegate.CVeloZephXMdApi_GetApiVersion()
