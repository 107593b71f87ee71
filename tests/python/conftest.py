"""What every Python test shares: each API object a test creates through its
class is released when the test ends, whatever happened in it, so that a
failed test leaves no API thread running and no other thread inside Join."""
import sys

import pytest

from gatecheck import release_quietly

# (companion module, API class, its creating function)
API_CLASSES = [("ordergate", "CVeloZephTraderApi", "CreateZephTraderApi"),
               ("quotegate", "CVeloZephXMdApi", "CreateZephXMdApi"),
               ("depthgate", "CVeloZephLev2MdApi", "CreateZephLev2MdApi")]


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
