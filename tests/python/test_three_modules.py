"""Jobs the three modules share, done alike by each: Join where no API thread
was started."""
import queue
import threading

import pytest

import depthgate as dg
import ordergate as og
import quotegate as qg
from gatecheck import Recording, release_quietly

HANG_GUARD = 30  # seconds; only reached when the module hangs


def order_entry(flow_dir):
    return og.CVeloZephTraderApi.CreateZephTraderApi(str(flow_dir) + "/"), og.CVeloZephTraderSpi


def level1(flow_dir):
    return qg.CVeloZephXMdApi.CreateZephXMdApi(), qg.CVeloZephXMdSpi


def level2(flow_dir):
    return dg.CVeloZephLev2MdApi.CreateZephLev2MdApi(), dg.CVeloZephLev2MdSpi


MODULES = {"ordergate": order_entry, "quotegate": level1, "depthgate": level2}


@pytest.fixture
def make(tmp_path):
    """make(module) -> (api, callback object recording OnFrontConnected);
    every API made is released at the end, which also ends a hanging Join."""
    made = []

    def make_one(module):
        api, spi_class = MODULES[module](tmp_path)

        class Spi(Recording, spi_class):
            def OnFrontConnected(self):
                self.record("OnFrontConnected")

        spi = Spi()
        api.RegisterSpi(spi)
        made.append((api, spi))
        return api, spi

    yield make_one
    for api, _ in made:
        release_quietly(api)


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("init", [False, True], ids=["before Init", "after an Init that started nothing"])
def test_join_without_an_api_thread_returns_at_once(make, module, init):
    api, _ = make(module)
    if init:
        api.Init()  # nothing registered: nothing to start
    joined = queue.Queue()
    threading.Thread(target=lambda: joined.put(api.Join()), daemon=True).start()
    assert joined.get(timeout=HANG_GUARD) == 0
