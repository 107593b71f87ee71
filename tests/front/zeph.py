"""Zeph package format for the test front, written independently of the client.

A package is an 8-byte header (body_length u16, flow_id u16 with bit 15 set
when the body is scrambled, sequence_no u32, all little-endian) followed by a
body: one root container node (the message id as its tag) whose children are
leaves, one per wire field.  A node header is pointer u8, leaf u8, tag u16,
length u16, mem_length u16.  A package without body is a control package:
{0, 0, 0} is a heartbeat, {0, f, n} asks the peer to send flow f from
sequence number n + 1.

Everything here works on bytes; nothing is shared with the client's code.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field

HEADER = struct.Struct("<HHI")
NODE = struct.Struct("<BBHHH")
HEADER_SIZE = HEADER.size
NODE_SIZE = NODE.size
MAX_BODY = 4096
SCRAMBLE_BIT = 0x8000
M32 = 0xFFFFFFFF

FLOW_CONTROL = 0
FLOW_DIALOGUE = 1
FLOW_PRIVATE = 2
FLOW_PUBLIC = 3

HEARTBEAT = bytes(HEADER_SIZE)


class ZephFormatError(ValueError):
    """Bytes that do not form a well-formed package or body."""


# ---------------------------------------------------------------- headers

@dataclass(frozen=True)
class Header:
    body_length: int
    flow_id: int          # as on the wire, bit 15 included
    sequence_no: int

    def pack(self) -> bytes:
        return HEADER.pack(self.body_length & 0xFFFF, self.flow_id & 0xFFFF,
                           self.sequence_no & M32)

    @classmethod
    def unpack(cls, data: bytes, offset: int = 0) -> "Header":
        if len(data) - offset < HEADER_SIZE:
            raise ZephFormatError("package header needs 8 bytes")
        return cls(*HEADER.unpack_from(data, offset))

    @property
    def scrambled(self) -> bool:
        return bool(self.flow_id & SCRAMBLE_BIT)

    @property
    def flow(self) -> int:
        return self.flow_id & ~SCRAMBLE_BIT & 0xFFFF

    @property
    def is_control(self) -> bool:
        return self.body_length == 0

    @property
    def is_heartbeat(self) -> bool:
        return self.body_length == 0 and self.flow == 0 and self.sequence_no == 0


@dataclass(frozen=True)
class NodeHeader:
    pointer: int
    leaf: int
    tag: int
    length: int
    mem_length: int

    def pack(self) -> bytes:
        return NODE.pack(self.pointer & 0xFF, self.leaf & 0xFF, self.tag & 0xFFFF,
                         self.length & 0xFFFF, self.mem_length & 0xFFFF)

    @classmethod
    def unpack(cls, data: bytes, offset: int = 0) -> "NodeHeader":
        if len(data) - offset < NODE_SIZE:
            raise ZephFormatError("node header needs 8 bytes")
        return cls(*NODE.unpack_from(data, offset))


def control_package(flow_id: int, sequence_no: int = 0) -> bytes:
    """A header without body: heartbeat {0, 0, 0} or a flow request {0, f, n}."""
    return Header(0, flow_id, sequence_no).pack()


def reference_node(address: int) -> bytes:
    """The 8 bytes of an in-memory reference node: big-endian address, bit 63 set.

    Such bytes never belong on the wire; the front sends them to test that the
    client refuses them.
    """
    return ((address | (1 << 63)) & 0xFFFFFFFFFFFFFFFF).to_bytes(8, "big")


# ---------------------------------------------------------------- scrambling

def scramble_key(body_length: int, sequence_no: int) -> int:
    """Initial key: NOT((body_length + 1) AND NOT sequence_no), 32-bit."""
    return ~(((body_length & 0xFFFF) + 1) & (~sequence_no & M32)) & M32


def _xor_chain(body: bytes, key: int, scrambling: bool) -> bytes:
    out = bytearray(body)
    words = len(out) // 4
    for i in range(words):
        word = int.from_bytes(out[4 * i:4 * i + 4], "little")
        result = word ^ key
        out[4 * i:4 * i + 4] = result.to_bytes(4, "little")
        # The key chains through the scrambled word in both directions.
        key = result if scrambling else word
    low = key & 0xFF
    for j in range(4 * words, len(out)):
        out[j] ^= low
    return bytes(out)


def scramble_body(body: bytes, body_length: int, sequence_no: int) -> bytes:
    return _xor_chain(body, scramble_key(body_length, sequence_no), True)


def unscramble_body(body: bytes, body_length: int, sequence_no: int) -> bytes:
    return _xor_chain(body, scramble_key(body_length, sequence_no), False)


def scramble_package(package: bytes) -> bytes:
    """Sets bit 15 of flow_id and scrambles the body with the header's own fields."""
    head = Header.unpack(package)
    out = Header(head.body_length, head.flow_id | SCRAMBLE_BIT, head.sequence_no).pack()
    return out + scramble_body(package[HEADER_SIZE:], head.body_length, head.sequence_no)


def unscramble_package(package: bytes) -> tuple[bytes, bool]:
    """Returns (plain package, whether it was scrambled); unscrambled input is returned as is."""
    head = Header.unpack(package)
    if not head.scrambled:
        return bytes(package), False
    out = Header(head.body_length, head.flow, head.sequence_no).pack()
    return out + unscramble_body(package[HEADER_SIZE:], head.body_length, head.sequence_no), True


# ---------------------------------------------------------------- encoding

def encode_node(tag: int, data: bytes, *, leaf: int = 1, pointer: int = 0,
                length: int | None = None, mem_length: int | None = None) -> bytes:
    """One node: header and data.  The overrides produce malformed nodes on purpose."""
    size = len(data)
    head = NodeHeader(pointer, leaf, tag, size if length is None else length,
                      size if mem_length is None else mem_length)
    return head.pack() + bytes(data)


def encode_body(message_id: int, fields=(), **root_overrides) -> bytes:
    """Root container with message_id and one leaf per (field id, bytes) pair."""
    children = b"".join(encode_node(tag, data) for tag, data in fields)
    return encode_node(message_id, children, leaf=0, **root_overrides)


def encode_package(flow_id: int, sequence_no: int, body: bytes = b"", *,
                   body_length: int | None = None, scramble: bool = False) -> bytes:
    """Header plus body; body_length defaults to the body's size.  scramble sets bit 15."""
    blen = len(body) if body_length is None else body_length
    package = Header(blen, flow_id, sequence_no).pack() + bytes(body)
    return scramble_package(package) if scramble else package


def encode_message(flow_id: int, sequence_no: int, message_id: int, fields=(), *,
                   scramble: bool = False) -> bytes:
    body = encode_body(message_id, fields)
    if len(body) > MAX_BODY:
        raise ZephFormatError(f"body of {len(body)} bytes exceeds {MAX_BODY}")
    return encode_package(flow_id, sequence_no, body, scramble=scramble)


def filler_fields(body_length: int, field_id: int = 0x7FFF) -> list[tuple[int, bytes]]:
    """One leaf that makes a body of exactly body_length bytes (at least 16)."""
    if body_length < 2 * NODE_SIZE:
        raise ValueError("a body with one leaf has at least 16 bytes")
    return [(field_id, bytes(body_length - 2 * NODE_SIZE))]


# ---------------------------------------------------------------- decoding

@dataclass
class Body:
    message_id: int
    root: NodeHeader
    fields: list = field(default_factory=list)   # [(field id, bytes)] in order

    def field(self, field_id: int) -> bytes | None:
        for tag, data in self.fields:
            if tag == field_id:
                return data
        return None


def decode_body(body: bytes) -> Body:
    """Checks a plain body as a receiver must and returns its root and leaves.

    Every length is checked before it is used: the root must fill the body
    exactly, children must lie inside the root, no node may be a reference and
    every node's length must equal its mem_length.
    """
    if len(body) < NODE_SIZE:
        raise ZephFormatError(f"body of {len(body)} bytes has no root node")
    root = NodeHeader.unpack(body)
    if root.pointer:
        raise ZephFormatError("root node is a reference")
    if root.mem_length + NODE_SIZE != len(body):
        raise ZephFormatError(f"root mem_length {root.mem_length} does not fill a body of {len(body)}")
    if root.length != root.mem_length:
        raise ZephFormatError("root length differs from mem_length")
    out = Body(root.tag, root)
    offset = 0
    data = body[NODE_SIZE:]
    while offset < root.mem_length:
        if offset + NODE_SIZE > root.mem_length:
            raise ZephFormatError(f"child header at {offset} runs past the root")
        child = NodeHeader.unpack(data, offset)
        if child.pointer:
            raise ZephFormatError(f"child at {offset} is a reference")
        end = offset + NODE_SIZE + child.mem_length
        if end > root.mem_length:
            raise ZephFormatError(f"child at {offset} runs past the root")
        if child.length != child.mem_length:
            raise ZephFormatError(f"child at {offset}: length differs from mem_length")
        out.fields.append((child.tag, bytes(data[offset + NODE_SIZE:end])))
        offset = end
    return out


@dataclass
class Package:
    header: Header        # as on the wire (bit 15 kept)
    body: bytes           # plain body
    raw: bytes            # the bytes as they came

    @property
    def scrambled(self) -> bool:
        return self.header.scrambled

    def message(self) -> Body:
        return decode_body(self.body)


def decode_package(raw: bytes) -> Package:
    """Exactly one package: header, body of body_length bytes, unscrambled when bit 15 is set."""
    head = Header.unpack(raw)
    if head.body_length > MAX_BODY:
        raise ZephFormatError(f"body_length {head.body_length} exceeds {MAX_BODY}")
    if len(raw) != HEADER_SIZE + head.body_length:
        raise ZephFormatError(f"{len(raw)} bytes for a package of {HEADER_SIZE + head.body_length}")
    plain, _ = unscramble_package(raw)
    return Package(head, plain[HEADER_SIZE:], bytes(raw))


class StreamSplitter:
    """Cuts a byte stream into whole packages; keeps the incomplete rest."""

    def __init__(self):
        self._pending = bytearray()
        self._whole: list[bytes] = []

    @property
    def pending(self) -> int:
        return len(self._pending)

    def feed(self, data: bytes) -> list[bytes]:
        """Returns the whole packages now available.  A header whose body_length
        exceeds the largest package raises ZephFormatError (the stream cannot be
        followed past it); the whole packages before it stay available through
        `take_whole` and the bad header through `head`."""
        self._pending += data
        self._whole = []
        while len(self._pending) >= HEADER_SIZE:
            head = Header.unpack(self._pending)
            if head.body_length > MAX_BODY:
                raise ZephFormatError(f"body_length {head.body_length} exceeds {MAX_BODY}")
            size = HEADER_SIZE + head.body_length
            if len(self._pending) < size:
                break
            self._whole.append(bytes(self._pending[:size]))
            del self._pending[:size]
        return self.take_whole()

    def take_whole(self) -> list[bytes]:
        out, self._whole = self._whole, []
        return out

    def head(self) -> Header:
        """The header at the start of the pending bytes (zeros when incomplete)."""
        if len(self._pending) < HEADER_SIZE:
            return Header(0, 0, 0)
        return Header.unpack(self._pending)


# ---------------------------------------------------------------- wire fields

_KINDS = {  # kind: (struct code, size) - natural alignment equals the size
    "char": ("s", 1),
    "short": ("h", 2),
    "ushort": ("H", 2),
    "int": ("i", 4),
    "uint": ("I", 4),
    "long": ("q", 8),
    "double": ("d", 8),
}


class Record:
    """A wire field declared by its member list: (name, kind) or (name, 'char', n).

    Members get natural alignment and the size is rounded up to the largest
    alignment, little-endian.  Character arrays pack from bytes or str (GB2312)
    with zero fill and unpack to bytes up to the first NUL.
    """

    def __init__(self, name: str, field_id: int, members):
        self.name = name
        self.field_id = field_id
        self.members = []                  # (name, kind, count, offset)
        fmt, offset, align = "<", 0, 1
        for member in members:
            mname, kind = member[0], member[1]
            count = member[2] if len(member) > 2 else 1
            code, size = _KINDS[kind]
            pad = (-offset) % size
            fmt += "x" * pad
            offset += pad
            self.members.append((mname, kind, count, offset))
            fmt += f"{count}s" if kind == "char" else code * count
            offset += size * count
            align = max(align, size)
        tail = (-offset) % align
        fmt += "x" * tail
        self._struct = struct.Struct(fmt)
        self.size = self._struct.size

    def offset(self, member: str) -> int:
        for mname, _, _, off in self.members:
            if mname == member:
                return off
        raise KeyError(member)

    def pack(self, **values) -> bytes:
        unknown = set(values) - {m[0] for m in self.members}
        if unknown:
            raise KeyError(f"{self.name} has no member {sorted(unknown)}")
        args = []
        for mname, kind, count, _ in self.members:
            value = values.get(mname)
            if kind == "char":
                if value is None:
                    value = b""
                if isinstance(value, str):
                    value = value.encode("gb2312")
                if len(value) > count:
                    raise ValueError(f"{self.name}.{mname}: {len(value)} bytes for char[{count}]")
                args.append(bytes(value))
            elif count == 1:
                args.append(0 if value is None else value)
            else:
                args.extend(value if value is not None else [0] * count)
        return self._struct.pack(*args)

    def unpack(self, data: bytes) -> dict:
        if len(data) < self.size:
            raise ZephFormatError(f"{self.name} needs {self.size} bytes, got {len(data)}")
        flat = list(self._struct.unpack_from(data))
        out = {}
        for mname, kind, count, _ in self.members:
            if kind == "char":
                out[mname] = flat.pop(0).split(b"\0", 1)[0]
            elif count == 1:
                out[mname] = flat.pop(0)
            else:
                out[mname] = [flat.pop(0) for _ in range(count)]
        return out


# Name-server login: message 0x0111 with this one leaf.
NS_LOGIN_MESSAGE = 0x0111
NS_ANSWER_MESSAGE = 0x0112
FENS_USER_INFO = Record("ZephFensUserInfoField", 0x116E, [
    ("FensVer", "short"),
    ("FensEnvID", "char", 13),
    ("FensNodeID", "char", 11),
    ("FensUserID", "char", 16),
    ("UserID", "char", 16),
    ("ClientInfo", "char", 65),
])
