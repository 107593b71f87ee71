"""Python classes over the flat functions of the extension module _depthgate."""
import _depthgate


class CVeloZephLev2MdApi:
    @staticmethod
    def GetApiVersion():
        return _depthgate.CVeloZephLev2MdApi_GetApiVersion()
