"""Python classes over the flat functions of the extension module _ordergate."""
import weakref

import _ordergate

# Read-only variables: the null markers and the VELO_ZEPH_ character constants.
cvar = _ordergate.cvar

# Where a subscribed private or public flow starts at login.
VELO_TERT_RESTART = _ordergate.VELO_TERT_RESTART
VELO_TERT_RESUME = _ordergate.VELO_TERT_RESUME
VELO_TERT_QUICK = _ordergate.VELO_TERT_QUICK

set_null = _ordergate.set_null
is_null = _ordergate.is_null


def _bind_methods(cls, prefix, skip):
    """Makes each module function <prefix><name> (in table order) the method
    <name> of cls, except the names in skip."""
    for function_name, function in list(vars(_ordergate).items()):
        name = function_name[len(prefix):]
        if function_name.startswith(prefix) and name not in skip:
            setattr(cls, name, _ordergate.VELO_PyInstanceMethod_New(function))


class _Proxy:
    """Base of the classes over the module's functions: an instance holds its
    native object in the pointer object `this`."""

    __slots__ = ()

    @property
    def thisown(self):
        return self.this.own()

    @thisown.setter
    def thisown(self, value):
        self.this.own(value)

    def __repr__(self):
        return "<%s.%s; proxy of %r >" % (self.__class__.__module__,
                                          self.__class__.__name__, getattr(self, "this", None))


class CVeloZephTraderApi(_Proxy):
    """The order-entry API. An object comes only from CreateZephTraderApi and
    ends with Release; its methods are the API's operations."""

    __slots__ = ("this", "__weakref__")

    def __init__(self, *args, **kwargs):
        raise AttributeError("No constructor defined - class is abstract")

    CreateZephTraderApi = staticmethod(_ordergate.CVeloZephTraderApi_CreateZephTraderApi)
    GetApiVersion = staticmethod(_ordergate.CVeloZephTraderApi_GetApiVersion)


_bind_methods(CVeloZephTraderApi, "CVeloZephTraderApi_",
              {"CreateZephTraderApi", "GetApiVersion", "swigregister"})
_ordergate.CVeloZephTraderApi_swigregister(CVeloZephTraderApi)


class CVeloZephTraderSpi(_Proxy):
    """The callback class: subclass it and override the callbacks wanted; an
    instance of a subclass receives them from the API's thread. The methods
    of this class do nothing."""

    def __init__(self):
        me = None if type(self) is CVeloZephTraderSpi else self
        _ordergate.CVeloZephTraderSpi_swiginit(self, _ordergate.new_CVeloZephTraderSpi(me))

    __swig_destroy__ = _ordergate.delete_CVeloZephTraderSpi

    def __disown__(self):
        """Hands the instance's life to its native object (which then keeps it)."""
        self.this.disown()
        _ordergate.disown_CVeloZephTraderSpi(self)
        return weakref.proxy(self)


_bind_methods(CVeloZephTraderSpi, "CVeloZephTraderSpi_", {"swigregister", "swiginit"})
_ordergate.CVeloZephTraderSpi_swigregister(CVeloZephTraderSpi)


# Structure classes: one class per API structure, one property per member,
# built from the module's function table. Each structure S has, in table
# order, S_<member>_set and S_<member>_get per member, then new_S, delete_S,
# S_swigregister and S_swiginit.

class _Structure(_Proxy):
    """Base of the structure classes. An instance holds its structure in the
    proxy `this`: owned when the instance was made from Python, lent (valid
    only during the call) when a callback received it. Instances take no
    attributes besides the members, so a misspelt member raises
    AttributeError instead of being ignored."""

    __slots__ = ("this", "__weakref__")


def _structure_class(name, members):
    new = getattr(_ordergate, "new_" + name)
    attach = getattr(_ordergate, name + "_swiginit")

    def __init__(self):
        attach(self, new())

    namespace = {
        "__slots__": (),
        "__init__": __init__,
        "__swig_destroy__": getattr(_ordergate, "delete_" + name),
    }
    for member in members:
        namespace[member] = property(getattr(_ordergate, "%s_%s_get" % (name, member)),
                                     getattr(_ordergate, "%s_%s_set" % (name, member)))
    cls = type(name, (_Structure,), namespace)
    getattr(_ordergate, name + "_swigregister")(cls)
    return cls


def _structure_classes():
    classes = {}
    setters = []
    for function in vars(_ordergate):
        if function.endswith("_set"):
            setters.append(function)
        elif function.endswith("_swigregister"):
            name = function[:-len("_swigregister")]
            if name.startswith("CVeloZeph") and name.endswith("Field"):
                prefix = name + "_"
                members = [s[len(prefix):-len("_set")] for s in setters if s.startswith(prefix)]
                classes[name] = _structure_class(name, members)
            setters = []
    return classes


globals().update(_structure_classes())
