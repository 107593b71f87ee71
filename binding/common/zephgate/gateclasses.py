"""Python classes over the flat functions of an extension module of this system.

Each extension module exports the table `_classes` (its API class, callback class,
structures with their members and their kinds, the integers to re-export, and
the Python types of the class functions); build() makes the companion classes
from it, so a companion module is only:

    import _ordergate
    from zephgate import gateclasses

    gateclasses.build(_ordergate, globals())

The build writes the type information of each companion module from the same
table (stubgen.py), with the names and types given here.
"""
import typing
import weakref

# The Python type of a structure member of each kind (the class table's
# "member_kinds"); a one-byte member of a callback's dictionary is the table's
# "record_char" instead.
MEMBER_TYPES = {"text": str, "char": str, "short": int, "int": int, "int64": int, "double": float}


def record_dict_name(structure):
    """The name of the TypedDict of a structure that callbacks receive as a
    dictionary."""
    return structure + "Dict"


def record_dict_types(table, structure):
    """{member: type} of the dictionary a callback receives for a structure."""
    char = {"str": str, "bytes": bytes}[table["record_char"]]
    members = dict(table["structures"])[structure]
    return {member: char if kind == "char" else MEMBER_TYPES[kind]
            for member, kind in zip(members, table["member_kinds"][structure])}


def _bind_methods(module, cls, prefix, skip):
    """Makes each module function <prefix><name> (in table order) the method
    <name> of cls, except the names in skip."""
    method = getattr(module, module._classes["instance_method"])
    for function_name, function in list(vars(module).items()):
        name = function_name[len(prefix):]
        if function_name.startswith(prefix) and name not in skip:
            setattr(cls, name, method(function))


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


class _Structure(_Proxy):
    """Base of the structure classes. An instance holds its structure in the
    proxy `this`: owned when the instance was made from Python, lent (valid
    only during the call) when a callback received it. Instances take no
    attributes besides the members, so a misspelt member raises
    AttributeError instead of being ignored."""

    __slots__ = ("this", "__weakref__")


def _api_class(module, companion, name, statics):
    def __init__(self, *args, **kwargs):
        raise AttributeError("No constructor defined - class is abstract")

    namespace = {"__slots__": ("this", "__weakref__"), "__init__": __init__, "__module__": companion,
                 "__doc__": "The API. An object comes only from its factory and ends with "
                            "Release; its methods are the API's operations."}
    for static in statics:
        namespace[static] = staticmethod(getattr(module, "%s_%s" % (name, static)))
    cls = type(name, (_Proxy,), namespace)
    _bind_methods(module, cls, name + "_", set(statics) | {"swigregister"})
    getattr(module, name + "_swigregister")(cls)
    return cls


def _callback_class(module, companion, name):
    new = getattr(module, "new_" + name)
    attach = getattr(module, name + "_swiginit")
    disown = getattr(module, "disown_" + name)

    def __init__(self):
        me = None if type(self) is cls else self
        attach(self, new(me))

    def __disown__(self):
        """Hands the instance's life to its native object (which then keeps it).
        The native object is asked first: one whose Python object is gone
        raises ReferenceError, and its pointer object still owns it."""
        disown(self)
        self.this.disown()
        return weakref.proxy(self)

    namespace = {"__init__": __init__, "__disown__": __disown__, "__module__": companion,
                 "__swig_destroy__": getattr(module, "delete_" + name),
                 "__doc__": "The callback class: subclass it and override the callbacks wanted; "
                            "an instance of a subclass receives them from the API's thread. "
                            "The methods of this class do nothing."}
    cls = type(name, (_Proxy,), namespace)
    _bind_methods(module, cls, name + "_", {"swigregister", "swiginit"})
    getattr(module, name + "_swigregister")(cls)
    return cls


def _structure_class(module, companion, name, members):
    new = getattr(module, "new_" + name)
    attach = getattr(module, name + "_swiginit")

    def __init__(self):
        attach(self, new())

    namespace = {
        "__slots__": (),
        "__init__": __init__,
        "__module__": companion,
        "__swig_destroy__": getattr(module, "delete_" + name),
    }
    for member in members:
        namespace[member] = property(getattr(module, "%s_%s_get" % (name, member)),
                                     getattr(module, "%s_%s_set" % (name, member)))
    cls = type(name, (_Structure,), namespace)
    getattr(module, name + "_swigregister")(cls)
    return cls


def build(module, namespace):
    """Fills a companion module's namespace: cvar, the null-marker functions, the
    module's integers, the API class, the callback class and one class per
    structure (one property per member); where callbacks receive structures as
    dictionaries, one TypedDict per structure for their annotations."""
    companion = namespace["__name__"]
    table = module._classes
    namespace["_Proxy"], namespace["_Structure"] = _Proxy, _Structure
    for name in ("cvar", "set_null", "is_null"):
        if hasattr(module, name):
            namespace[name] = getattr(module, name)
    for name in table["constants"]:
        namespace[name] = getattr(module, name)
    api_name, statics = table["api"]
    namespace[api_name] = _api_class(module, companion, api_name, statics)
    if table["callback"] is not None:
        namespace[table["callback"]] = _callback_class(module, companion, table["callback"])
    for name, members in table["structures"]:
        namespace[name] = _structure_class(module, companion, name, members)
    if table["records"] == "dict":
        for name, _ in table["structures"]:
            record = typing.TypedDict(record_dict_name(name), record_dict_types(table, name))
            record.__module__ = companion
            namespace[record.__name__] = record
