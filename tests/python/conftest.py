"""What every Python test shares: each API object a test creates through its
class is released when the test ends, whatever happened in it, so that a
failed test leaves no API thread running and no other thread inside Join.
A file that runs as several CTest entries (CMakeLists.txt) runs, in each,
the share of its tests that VELO_TEST_TOTAL_SHARDS and VELO_TEST_SHARD_INDEX
name: every n-th test from the index on, as GoogleTest's shards do. The
fixture `exchange` is the scripted exchange of the order-entry tests."""
import os
import sys

import pytest

from front.exchange import Exchange
from gatecheck import release_quietly

# (companion module, API class, its creating function)
API_CLASSES = [("ordergate", "CVeloZephTraderApi", "CreateZephTraderApi"),
               ("quotegate", "CVeloZephXMdApi", "CreateZephXMdApi"),
               ("depthgate", "CVeloZephLev2MdApi", "CreateZephLev2MdApi")]


def pytest_collection_modifyitems(config, items):
    shards = int(os.environ.get("VELO_TEST_TOTAL_SHARDS") or 1)
    if shards > 1:
        index = int(os.environ["VELO_TEST_SHARD_INDEX"])
        kept = set(range(index, len(items), shards))
        config.hook.pytest_deselected(items=[item for i, item in enumerate(items) if i not in kept])
        items[:] = [item for i, item in enumerate(items) if i in kept]


@pytest.fixture(autouse=True)
def released_apis(monkeypatch):
    created = []
    for module_name, class_name, create_name in API_CLASSES:
        module = sys.modules.get(module_name)
        if module is None:  # a test that never imported the module creates none of its objects
            continue
        api_class = getattr(module, class_name)
        create = getattr(api_class, create_name)

        def creating(*args, create=create, **kwargs):
            api = create(*args, **kwargs)
            created.append(api)
            return api
        monkeypatch.setattr(api_class, create_name, staticmethod(creating))
    yield created
    for api in reversed(created):
        release_quietly(api)


@pytest.fixture
def exchange():
    """The scripted exchange (tests/front/exchange.py), stopped when the test ends."""
    with Exchange() as ex:
        yield ex
