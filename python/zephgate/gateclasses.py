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
# Not annotated: programs see the companion classes through the stubs the build
# writes, and this module only through the client's imports of it, where its
# own errors are none of the program's (as when it is installed in
# site-packages, whose errors mypy does not report).
# mypy: ignore-errors
import functools
import re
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


def member_doc(table, structure, index):
    """A member's one-line description from its declared type: a coded member names
    the constants it takes (TVeloZephDirectionType: takes VELO_ZEPH_D_*: direction)."""
    declared = table["member_types"][structure][index]
    if declared.startswith("char ["):
        return "%s: text of at most %d bytes" % (declared, int(declared[6:-1]) - 1)
    coded = table["code_types"].get(declared)
    if coded is None:
        return declared
    description, constants = coded
    return "%s: takes %s*: %s" % (declared, code_group(tuple(name for name, _ in constants)), description)


@functools.lru_cache(maxsize=None)
def code_group(names):
    """The prefix the constants named (a tuple) share, up to its last underscore
    (VELO_ZEPH_D_)."""
    common = names[0][:names[0].rindex("_") + 1]
    for name in names[1:]:
        while not name.startswith(common):
            common = common[:common.rindex("_", 0, len(common) - 1) + 1]
    return common


def structure_users(table):
    """{structure: ([operation, ...], [callback, ...])}: the API class's functions
    that take each structure and the callbacks that receive it, in table order."""
    api, callback = table["api"][0], table["callback"]
    users = {}
    for function, (_, parameters, _) in table["signatures"].items():
        owner, _, name = function.partition("_")
        if owner in (api, callback):
            for structure in dict.fromkeys(re.findall(r"\bCVeloZeph\w+Field\b", " ".join(parameters))):
                users.setdefault(structure, ([], []))[owner == callback].append(name)
    return users


def structure_doc(table, structure, users):
    """A structure class's one-line description: the operations that send it, the
    callbacks that receive it (users: structure_users(table)) and, where callbacks
    receive instances, that those are lent."""
    senders, receivers = users.get(structure, ((), ()))
    text = "%s: %d members" % (structure, len(table["member_types"][structure]))
    if senders:
        text += "; sent by " + ", ".join(senders)
    if receivers:
        text += "; received by " + ", ".join(receivers)
        if table["records"] == "dict":
            text += " as the dictionary " + record_dict_name(structure)
        else:
            text += ", lent: valid during the call only"
    return text + "."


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
    # Registration makes each of these properties the module's member property:
    # the same functions, name and docstring, its member read and written
    # without a call of the functions.
    getattr(module, name + "_swigregister")(cls)
    return cls


def _describe_structure(cls, table, members, users):
    """Gives a structure class and each of its member descriptors their one-line
    descriptions (structure_doc, member_doc)."""
    cls.__doc__ = structure_doc(table, cls.__name__, users)
    for index, member in enumerate(members):
        vars(cls)[member].__doc__ = member_doc(table, cls.__name__, index)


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
    users = structure_users(table)
    for name, members in table["structures"]:
        namespace[name] = _structure_class(module, companion, name, members)
        _describe_structure(namespace[name], table, members, users)
    if table["records"] == "dict":
        for name, _ in table["structures"]:
            record = typing.TypedDict(record_dict_name(name), record_dict_types(table, name))
            record.__module__ = companion
            namespace[record.__name__] = record
