"""The classes the three modules share (binding/common: each module has its
own copy of each, made from one source): the client's locks, the streams'
record queue. The client takes that of a module already loaded, or of the
first of its choice that loads."""
from __future__ import annotations

import importlib
import sys
from typing import Any, Sequence

__all__ = ["shared_class"]


def shared_class(key: str, modules: Sequence[str], user: str) -> Any:
    """The class `_classes[key]` of the first of `modules` already loaded,
    else of the first that loads; ImportError (naming `user`) when none does."""
    for name in modules:
        module = sys.modules.get(name)
        if module is not None:
            return module._classes[key]
    last: ImportError | None = None
    for name in modules:
        try:
            return importlib.import_module(name)._classes[key]
        except ImportError as error:
            last = error
    raise ImportError("%s need one of the modules %s" % (user, ", ".join(modules))) from last
