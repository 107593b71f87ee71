import depthgate
import ordergate
import quotegate

import _depthgate
import _ordergate
import _quotegate


def test_versions():
    assert ordergate.CVeloZephTraderApi.GetApiVersion() == "4.0.3_20220222.17:32:44"
    assert quotegate.CVeloZephXMdApi.GetApiVersion() == "1.0.3_20220303.14:00:00"
    assert depthgate.CVeloZephLev2MdApi.GetApiVersion() == "4.0.0_20210426.11:30:00"


def test_modules_are_distinct_libraries():
    files = {m.__file__ for m in (_ordergate, _quotegate, _depthgate)}
    assert len(files) == 3
