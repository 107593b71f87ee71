"""The Zeph test front: a threaded TCP peer for the client's tests.

`ZephFront` listens on 127.0.0.1 with a system-chosen port (one at which no
other live test's clients may knock: ports.py) and plays the server side of the Zeph protocol,
either as a front (mode "front": flow subscriptions, heartbeats, answers and
pushes) or as a name server (mode "nameserver": request, prompt, login,
answer).  It records everything each connection receives and can send
well-formed, scrambled or malformed packages on demand.

Threads: one acceptor, one reader per connection, one heartbeat ticker when
heartbeats are on.  Handlers run on the reader thread of their connection.
Every wait takes a time-out; `stop` closes everything and joins every thread
with a bound.
"""

from __future__ import annotations

import errno
import os
import select
import socket
import struct
import threading
import time
from dataclasses import dataclass, field

from . import ports, zeph
from .zeph import Header

# The waits' bound when a test names none: a hang guard, no measurement (30 s,
# times VELO_TEST_WAIT_SCALE when that is set, as in the tests themselves).
DEFAULT_TIMEOUT = 30 * (float(os.environ.get("VELO_TEST_WAIT_SCALE") or 1) or 1)
SEND_TIMEOUT = 5.0
FILLER_MESSAGE = 0x7FFE
FILLER_FIELD = 0x7FFF


@dataclass
class Received:
    """One package as the front received it."""
    index: int
    kind: str             # "heartbeat", "control", "data" or "bad"
    header: Header        # as on the wire (bit 15 kept)
    raw: bytes            # as on the wire
    body: bytes = b""     # plain body
    message_id: int | None = None
    fields: list = field(default_factory=list)   # [(field id, bytes)]
    error: str | None = None
    time: float = 0.0

    @property
    def flow(self) -> int:
        return self.header.flow

    @property
    def seq(self) -> int:
        return self.header.sequence_no

    @property
    def scrambled(self) -> bool:
        return self.header.scrambled

    def field(self, field_id: int) -> bytes | None:
        for tag, data in self.fields:
            if tag == field_id:
                return data
        return None


def _readable(sock: socket.socket, timeout: float) -> bool:
    """Waits at most timeout seconds for sock to be readable (poll: no limit on
    descriptor numbers); raises ValueError or OSError once sock is closed."""
    poller = select.poll()
    poller.register(sock, select.POLLIN)
    return bool(poller.poll(timeout * 1000))


# ------------------------------------------------------------ malformed packages
# Each builder gets the connection's next sequence number on the flow and the
# flow; none of them advances the sequence, so only the intended check fails.

def _filler(size: int = 4) -> list:
    return [(FILLER_FIELD, bytes(range(size)))]


def _body_of(size: int) -> bytes:
    return zeph.encode_body(FILLER_MESSAGE, zeph.filler_fields(size, FILLER_FIELD))


def _root_then(children: bytes, *, length=None, mem_length=None, pointer=0) -> bytes:
    return zeph.encode_node(FILLER_MESSAGE, children, leaf=0, pointer=pointer,
                            length=length, mem_length=mem_length)


_LEAF = zeph.encode_node(FILLER_FIELD, b"abcd")

MALFORMED = {
    # body_length above the largest package: refused as soon as the header arrives
    "body_4097": lambda seq, flow: zeph.encode_package(flow, seq, _body_of(4097)),
    "header_4097": lambda seq, flow: zeph.Header(4097, flow, seq).pack(),
    "seq_gap": lambda seq, flow: zeph.encode_message(flow, seq + 1, FILLER_MESSAGE, _filler()),
    "seq_repeat": lambda seq, flow: zeph.encode_message(flow, seq - 1, FILLER_MESSAGE, _filler()),
    "unsubscribed_flow": lambda seq, flow: zeph.encode_message(flow, 1, FILLER_MESSAGE, _filler()),
    # control package on flow 0 with a sequence number other than 0
    "bad_control": lambda seq, flow: zeph.control_package(0, 1),
    # the root's pointer byte marks it as a reference
    "root_pointer": lambda seq, flow: zeph.encode_package(
        flow, seq, _root_then(_LEAF, pointer=0x80)),
    # a reference node in place of the first leaf
    "child_pointer": lambda seq, flow: zeph.encode_package(
        flow, seq, _root_then(zeph.reference_node(0x123456789ABC))),
    # root mem_length + 8 differs from body_length
    "root_length": lambda seq, flow: zeph.encode_package(
        flow, seq, _root_then(_LEAF, length=len(_LEAF) + 4, mem_length=len(_LEAF) + 4)),
    # root length differs from its mem_length
    "root_mem_mismatch": lambda seq, flow: zeph.encode_package(
        flow, seq, _root_then(_LEAF, length=len(_LEAF) + 8)),
    # the leaf claims more bytes than the root holds
    "child_overrun": lambda seq, flow: zeph.encode_package(
        flow, seq, _root_then(zeph.encode_node(FILLER_FIELD, b"abcd", length=12, mem_length=12))),
    # leaf length differs from its mem_length
    "child_mem_mismatch": lambda seq, flow: zeph.encode_package(
        flow, seq, _root_then(zeph.encode_node(FILLER_FIELD, b"abcd", length=6))),
    # a body too short to hold a root node
    "short_body": lambda seq, flow: zeph.encode_package(flow, seq, b"\0\0\0\0"),
    # four bytes after the root: too few for a child header
    "child_header_truncated": lambda seq, flow: zeph.encode_package(
        flow, seq, _root_then(b"\0\0\0\0")),
    # body_length 7 under a root whose mem_length 0xFFFF wraps to 7 in 16 bits;
    # the eighth root byte lies beyond the package
    "wrap16": lambda seq, flow: zeph.Header(7, flow, seq).pack()
    + zeph.NodeHeader(0, 0, FILLER_MESSAGE, 0xFFFF, 0xFFFF).pack(),
}


# ------------------------------------------------------------ name-server answers

def _ns_package(body: bytes, seq: int = 1, flow: int = zeph.FLOW_DIALOGUE) -> bytes:
    return zeph.encode_package(flow, seq, body)


def _ns_node(data: bytes, **overrides) -> bytes:
    return zeph.encode_node(zeph.NS_ANSWER_MESSAGE, data, leaf=0, **overrides)


NS_ANSWERS = {
    # the well-formed answer: one node whose data is the address text and its NUL
    "address": lambda text: _ns_package(_ns_node(text + b"\0")),
    "short_body": lambda text: _ns_package(_ns_node(b"")),
    "tiny_body": lambda text: _ns_package(b"\0\0\0\0"),
    "node_overrun": lambda text: _ns_package(
        _ns_node(text + b"\0", length=len(text) + 33, mem_length=len(text) + 33)),
    "no_nul": lambda text: _ns_package(_ns_node(text)),
    "not_address": lambda text: _ns_package(_ns_node(b"not an address\0")),
    # the level-2 answer: protocol code 1, an unread byte, then per "a.b.c.d:port" of the
    # comma-separated text the address (least significant byte first) and the port (big-endian)
    "lev2_fronts": lambda text: _ns_package(_ns_node(b"\x01\x00" + b"".join(
        bytes(reversed(socket.inet_aton(item.rsplit(b":", 1)[0].decode())))
        + struct.pack(">H", int(item.rsplit(b":", 1)[1])) for item in text.split(b",") if item))),
    "seq2": lambda text: _ns_package(_ns_node(text + b"\0"), seq=2),
    "other_flow": lambda text: _ns_package(_ns_node(text + b"\0"), flow=7),
    "pointer": lambda text: _ns_package(_ns_node(text + b"\0", pointer=0x80)),
    "bad_control": lambda text: zeph.control_package(0, 5),
    "other_control": lambda text: zeph.control_package(2, 0),
    "too_long": lambda text: zeph.encode_package(1, 1, _body_of(4097)),
}
NS_ACTIONS = ("silent", "close", "reset")
LEV2_NS_LOGIN_MESSAGE = 0x0006  # the level-2 client's login
LEV2_FENS_USER_INFO_SIZE = 22  # the level-2 login record: LogInAccount char[21], LogInAccountType


# ------------------------------------------------------------ connection

class Connection:
    """One accepted client connection: recorder, sender and its state."""

    def __init__(self, front: "ZephFront", sock: socket.socket, index: int, accept_time: float = 0.0):
        self.front = front
        self.index = index
        # time.monotonic() when the acceptor thread took the connection, and
        # when our own close shut it (None until then): stamped where they
        # happen, for a test that measures a client's timer against them
        self.accept_time = accept_time
        self.close_time: float | None = None
        self.closed_at: float | None = None    # when it ended, by either side's close
        self.peer = sock.getpeername()
        self._sock = sock
        self._send_lock = threading.Lock()
        self._cond = threading.Condition()
        self._splitter = zeph.StreamSplitter()
        self._stream_broken = False
        # recorded, guarded by _cond
        self.raw_received = bytearray()
        self.packages: list[Received] = []
        self.errors: list[str] = []          # protocol faults seen in what the client sent
        self.send_errors: list[str] = []
        self.sent: list[bytes] = []
        self.sent_at: list[float] = []       # time.monotonic() of each item of `sent`, once written
        self.subscriptions: dict[int, int] = {}   # flow -> the client's latest {0, f, n}
        self.login: dict | None = None
        self.login_package: Received | None = None
        self.closed = False
        self.closed_by_peer = False
        self._closing = False
        # sending state, guarded by _send_lock
        self.scramble = front.scramble
        self._out_seq: dict[int, int] = {}      # flow -> next sequence number to send
        self._expect: dict[int, int] = {}       # flow -> next sequence number expected
        self._accepted: dict[int, int] = {}     # flow -> data packages received
        self._live: set[int] = set()            # stored front flows streaming to this client
        sock.settimeout(SEND_TIMEOUT)
        self._thread = threading.Thread(target=self._read_loop, daemon=True,
                                        name=f"front-conn-{index}")

    # ---------------------------------------------------------------- sending

    def next_seq(self, flow: int) -> int:
        with self._send_lock:
            return self._out_seq.get(flow, 1)

    def set_next_seq(self, flow: int, seq: int) -> None:
        with self._send_lock:
            self._out_seq[flow] = seq

    def _take_seq(self, flow: int, seq: int | None) -> int:
        if seq is None:
            seq = self._out_seq.get(flow, 1)
            self._out_seq[flow] = seq + 1
        return seq

    def _write(self, data: bytes, chunk: int | None = None, pause: float = 0.0) -> bool:
        if self.closed:
            self.send_errors.append("send on a closed connection")
            return False
        try:
            if chunk:
                for start in range(0, len(data), chunk):
                    self._sock.sendall(data[start:start + chunk])
                    if pause:
                        time.sleep(pause)
            else:
                self._sock.sendall(data)
        except OSError as exc:
            self.send_errors.append(f"send failed: {exc!r}")
            return False
        self.sent.append(bytes(data))
        self.sent_at.append(time.monotonic())
        return True

    def send_raw(self, data: bytes, chunk: int | None = None, pause: float = 0.0) -> bool:
        """Sends bytes as they are; chunk splits them into separate sends with a
        pause between them (to make the client receive a package in pieces)."""
        with self._send_lock:
            return self._write(data, chunk, pause)

    def package(self, flow: int, message_id: int, fields=(), *, seq: int | None = None,
                scramble: bool | None = None) -> bytes:
        """Builds a package and takes its sequence number on the flow without
        sending it; send such packages in order with `send_raw`."""
        with self._send_lock:
            seq = self._take_seq(flow, seq)
            scr = self.scramble if scramble is None else scramble
            return zeph.encode_message(flow, seq, message_id, fields, scramble=scr)

    def send_body(self, flow: int, body: bytes, *, seq: int | None = None,
                  scramble: bool | None = None) -> int:
        """Sends a package with this body on the flow; returns its sequence number."""
        with self._send_lock:
            seq = self._take_seq(flow, seq)
            scr = self.scramble if scramble is None else scramble
            self._write(zeph.encode_package(flow, seq, body, scramble=scr))
            return seq

    def send(self, flow: int, message_id: int, fields=(), *, seq: int | None = None,
             scramble: bool | None = None) -> int:
        """Sends one message (root message_id, one leaf per (field id, bytes))."""
        return self.send_body(flow, zeph.encode_body(message_id, fields), seq=seq,
                              scramble=scramble)

    def send_control(self, flow: int, seq: int = 0, *, scramble: bool | None = None) -> bool:
        scr = self.scramble if scramble is None else scramble
        return self.send_raw(zeph.encode_package(flow, seq, scramble=scr))

    def send_heartbeat(self, *, scramble: bool | None = None) -> bool:
        return self.send_control(zeph.FLOW_CONTROL, 0, scramble=scramble)

    def request_flow(self, flow: int, count: int, *, scramble: bool | None = None) -> bool:
        """Asks the client for its published flow from sequence count + 1."""
        with self._cond:
            self._expect[flow] = count + 1
        return self.send_control(flow, count, scramble=scramble)

    def send_malformed(self, kind: str, flow: int = zeph.FLOW_DIALOGUE, *,
                       scramble: bool = False) -> bytes:
        """Sends one malformed package of a kind in MALFORMED; returns its bytes."""
        data = MALFORMED[kind](self.next_seq(flow), flow)
        if scramble:
            data = zeph.scramble_package(data)
        self.send_raw(data)
        return data

    def send_ns_answer(self, kind: str = "address", text: str | bytes | None = None) -> bytes:
        """Sends a name-server answer of a kind in NS_ANSWERS, or does one of
        NS_ACTIONS; returns the bytes sent."""
        if kind in NS_ACTIONS:
            if kind != "silent":
                self.close(reset=kind == "reset")
            return b""
        if text is None:
            text = self.front.ns_address
        if isinstance(text, str):
            text = text.encode()
        data = NS_ANSWERS[kind](text)
        if self.front.ns_scramble and len(data) > zeph.HEADER_SIZE:
            data = zeph.scramble_package(data)
        self.send_raw(data)
        return data

    def close(self, reset: bool = False, timeout: float = 2.0) -> None:
        """Closes the connection; reset makes it an abortive close (RST).

        The reader thread owns the socket: this ends its reading (a shutdown
        wakes it at once) and waits, bounded, until it has closed the socket,
        so that no thread closes a descriptor another one is reading."""
        with self._send_lock:
            if self.closed:
                return
            self._closing = True        # what the reader sees next is our own close
            self.close_time = time.monotonic()
            try:
                if reset:
                    self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                          struct.pack("ii", 1, 0))
                    self._sock.shutdown(socket.SHUT_RD)
                else:
                    self._sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            if threading.current_thread() is self._thread or not self._thread.is_alive():
                self._close_socket()
                return
        with self._cond:
            self._cond.wait_for(lambda: self.closed, timeout)

    def _close_socket(self) -> None:
        """Closes the socket (under the send lock) and tells the waiters."""
        if not self.closed:
            try:
                self._sock.close()
            except OSError:
                pass
        with self._cond:
            if not self.closed:
                self.closed_at = time.monotonic()
            self.closed = True
            self._cond.notify_all()

    # ---------------------------------------------------------------- recording

    def _read_loop(self) -> None:
        sock = self._sock
        # Our own close ends the reading at once: a peer that keeps sending would
        # otherwise keep a reader that is slower than it from ever seeing the end
        # that the shutdown makes (and a reset from ever being sent).
        while not self.closed and not self._closing and self.front.running:
            try:
                if not _readable(sock, 0.1):
                    continue
                data = sock.recv(65536)
            except (OSError, ValueError):
                break
            if not data:
                with self._cond:
                    self.closed_by_peer = not self._closing
                break
            self._received(data)
        with self._send_lock:
            self._close_socket()

    def _received(self, data: bytes) -> None:
        with self._cond:
            self.raw_received += data
            if self._stream_broken:
                self._cond.notify_all()
                return
            try:
                raws = self._splitter.feed(data)
            except zeph.ZephFormatError as exc:
                raws = self._splitter.take_whole()
                self._stream_broken = True
                broken = exc
            else:
                broken = None
        # Each package is seen by the waits only once those before it were
        # handled: a test that answers a request it waited for answers after
        # the subscription that came before it set the flow's numbering.
        for raw in raws:
            with self._cond:
                rec = self._record(raw)
                self._cond.notify_all()
            self._dispatch(rec)
        if broken is not None:
            with self._cond:
                # the stream cannot be followed past a header of an impossible length
                self.errors.append(f"stream: {broken}")
                self.packages.append(Received(len(self.packages), "bad", self._splitter.head(),
                                              b"", error=str(broken), time=time.monotonic()))
                self._cond.notify_all()

    def _record(self, raw: bytes) -> Received:
        pkg = zeph.decode_package(raw)
        head = pkg.header
        rec = Received(len(self.packages), "data", head, raw, pkg.body, time=time.monotonic())
        if head.is_heartbeat:
            rec.kind = "heartbeat"
        elif head.is_control:
            rec.kind = "control"
        else:
            try:
                body = pkg.message()
                rec.message_id, rec.fields = body.message_id, body.fields
            except zeph.ZephFormatError as exc:
                rec.kind, rec.error = "bad", str(exc)
                self.errors.append(f"package {rec.index}: {exc}")
            self._check_sequence(rec)
        self.packages.append(rec)
        return rec

    def _check_sequence(self, rec: Received) -> None:
        flow = rec.flow
        self._accepted[flow] = self._accepted.get(flow, 0) + 1
        if self.front.mode != "front":
            return
        expected = self._expect.get(flow)
        if expected is None:
            self.errors.append(f"package {rec.index}: flow {flow} sent before the front asked for it")
        elif rec.seq != expected:
            self.errors.append(f"package {rec.index}: flow {flow} sequence {rec.seq}, expected {expected}")
        self._expect[flow] = rec.seq + 1

    def _dispatch(self, rec: Received) -> None:
        try:
            if rec.kind in ("control", "heartbeat"):
                self.front._on_control(self, rec)
                # Seen by wait_subscription only once handled: the flow's next
                # sequence number is set by then.
                if rec.kind == "control" and rec.flow != 0:
                    with self._cond:
                        self.subscriptions[rec.flow] = rec.seq
                        self._cond.notify_all()
            elif rec.kind == "data":
                handler = self.front.handlers.get(rec.message_id, self.front.default_handler)
                if handler is not None:
                    handler(self, rec)
        except Exception as exc:  # a handler fault must not kill the reader
            with self._cond:
                self.errors.append(f"handler for package {rec.index} raised {exc!r}")
            self.front.handler_errors.append(exc)

    def accepted_count(self, flow: int) -> int:
        with self._cond:
            return self._accepted.get(flow, 0)

    # ---------------------------------------------------------------- queries and waits

    def select(self, kind: str | None = "data", flow: int | None = None,
               message_id: int | None = None) -> list[Received]:
        """Recorded packages of a kind (None for all), flow and message id."""
        with self._cond:
            return [p for p in self.packages
                    if (kind is None or p.kind == kind)
                    and (flow is None or p.flow == flow)
                    and (message_id is None or p.message_id == message_id)]

    def wait(self, predicate, timeout: float = DEFAULT_TIMEOUT, what: str = "condition"):
        """Waits until predicate() is true (checked under the recording lock)."""
        with self._cond:
            if not self._cond.wait_for(predicate, timeout):
                raise TimeoutError(f"connection {self.index}: no {what} within {timeout} s")
            return predicate()

    def wait_packages(self, count: int = 1, kind: str | None = "data", flow: int | None = None,
                      message_id: int | None = None,
                      timeout: float = DEFAULT_TIMEOUT) -> list[Received]:
        """Waits until at least count matching packages were received; returns
        them all. A count is a piece of work: the wait gives up only once no
        matching package has come for `timeout` s, however long the whole
        count takes."""
        def matching():
            return [p for p in self.packages
                    if (kind is None or p.kind == kind)
                    and (flow is None or p.flow == flow)
                    and (message_id is None or p.message_id == message_id)]
        with self._cond:
            while True:
                found = matching()
                if len(found) >= count:
                    return found
                seen = len(found)
                if not self._cond.wait_for(lambda: len(matching()) > seen, timeout):
                    raise TimeoutError(f"connection {self.index}: {seen} of {count} {kind or 'any'} "
                                       f"package(s), then none for {timeout} s")

    def wait_closed(self, timeout: float = DEFAULT_TIMEOUT) -> bool:
        """Waits until the connection is closed; returns whether the peer closed it."""
        self.wait(lambda: self.closed, timeout, "close")
        return self.closed_by_peer

    def wait_login(self, timeout: float = DEFAULT_TIMEOUT) -> dict:
        return self.wait(lambda: self.login, timeout, "name-server login")

    def wait_subscription(self, flow: int, timeout: float = DEFAULT_TIMEOUT) -> int:
        """Waits for the client's {0, flow, n}; returns n."""
        self.wait(lambda: flow in self.subscriptions, timeout, f"subscription to flow {flow}")
        return self.subscriptions[flow]


# ------------------------------------------------------------ front

class ZephFront:
    """Zeph server peer for tests; see the module text.

    mode: "front" or "nameserver".
    scramble: new connections scramble what they send.
    answer_subscriptions: in front mode, answer the client's {0, f, n} for a
        flow in request_flows with {0, f, count received}, so the client
        starts sending that flow.
    heartbeat_interval: seconds between heartbeats to every client (None: off).
    ns_address, ns_answer, ns_prompts, ns_scramble: the name server's answer
        text, answer kind (NS_ANSWERS or NS_ACTIONS), number of prompts sent
        for each request, and whether prompt and answer are scrambled.
    udp: the port is one whose UDP side is free too, and `udp_socket` is a
        UDP socket bound to it (for a UDP feed beside the front; closed with
        the front).
    """

    def __init__(self, mode: str = "front", *, scramble: bool = False,
                 answer_subscriptions: bool = True, request_flows=(zeph.FLOW_DIALOGUE,),
                 heartbeat_interval: float | None = None,
                 ns_address: str | None = None, ns_answer: str = "address",
                 ns_prompts: int = 1, ns_scramble: bool = False,
                 host: str = "127.0.0.1", port: int = 0, udp: bool = False):
        if mode not in ("front", "nameserver"):
            raise ValueError(f"unknown mode {mode!r}")
        if ns_answer not in NS_ANSWERS and ns_answer not in NS_ACTIONS:
            raise ValueError(f"unknown name-server answer {ns_answer!r}")
        self.mode = mode
        self.scramble = scramble
        self.answer_subscriptions = answer_subscriptions
        self.request_flows = set(request_flows)
        self.heartbeat_interval = heartbeat_interval
        self.ns_address = ns_address
        self.ns_answer = ns_answer
        self.ns_prompts = ns_prompts
        self.ns_scramble = ns_scramble
        self.drop_new = False            # accept and close at once
        self.handlers: dict = {}         # message id -> callable(conn, Received)
        self.default_handler = None
        self.handler_errors: list = []
        self.running = False
        self._host, self._port = host, port
        self._lock = threading.RLock()
        self._cond = threading.Condition(self._lock)
        self._listener: socket.socket | None = None
        self._claimed = False            # the port is this front's (see ports.py)
        self._udp = udp
        self.udp_socket: socket.socket | None = None
        self._connections: list[Connection] = []
        self._flows: dict[int, list[bytes]] = {}     # stored flows: bodies in order
        # hold_replays: a subscription to a stored flow is kept unserved (no
        # replay, no live packages) until release_replays(): a late replay.
        self.hold_replays = False
        self._held_replays: list[tuple[Connection, int, int]] = []
        self._threads: list[threading.Thread] = []
        self._stopping = threading.Event()
        self._handed_out = 0
        if mode == "nameserver":
            self.handlers[zeph.NS_LOGIN_MESSAGE] = self._on_ns_login
            self.handlers[LEV2_NS_LOGIN_MESSAGE] = self._on_ns_login

    # ---------------------------------------------------------------- life cycle

    @property
    def port(self) -> int:
        return self._port

    def start(self) -> "ZephFront":
        self._open_listener()
        if self.ns_address is None:
            self.ns_address = f"tcp://127.0.0.1:{self._port}"
        self.running = True
        for target, name in ((self._accept_loop, "front-accept"), (self._tick_loop, "front-tick")):
            thread = threading.Thread(target=target, daemon=True, name=name)
            thread.start()
            self._threads.append(thread)
        return self

    def stop(self, timeout: float = 2.0) -> None:
        """Stops accepting, closes every connection and joins every thread (bounded)."""
        self.running = False
        self._stopping.set()
        self.refuse()
        for conn in self.connections:
            conn.close()
        for thread in self._threads + [c._thread for c in self.connections]:
            if thread.is_alive() and thread is not threading.current_thread():
                thread.join(timeout)
        if self.udp_socket is not None:
            self.udp_socket.close()

    def __enter__(self) -> "ZephFront":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def _open_listener(self) -> None:
        # A port the system chooses is bound without SO_REUSEADDR, which
        # would confine the choice to the lower half of the local range
        # (ports.py), and set once bound. The front's own port again after
        # refuse takes it before the bind, for its connections that linger
        # (TIME_WAIT). A port named at the start (the query front at P + 1)
        # is bound without it too: with it, the bind would succeed on a port
        # that a live outgoing connection of this machine holds as its own
        # end (the API's sockets set the option), and the front would share
        # its port with that connection; without it, such a port is refused
        # (EADDRINUSE) and the caller takes another.
        def tcp_socket():
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if self._claimed:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            return sock
        if self._claimed:     # listening again on its own port
            sock = ports.bind(tcp_socket, self._host, self._port)
        elif self._udp:
            sock, self.udp_socket = ports.bind_claimed_with_udp(tcp_socket, self._host, self._port)
            self._claimed = True
        else:
            sock = ports.bind_claimed(tcp_socket, self._host, self._port)
            self._claimed = True
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.listen(16)
        except OSError:
            sock.close()
            raise
        self._port = sock.getsockname()[1]
        with self._lock:
            self._listener = sock

    def refuse(self) -> None:
        """Closes the listening socket: connection attempts are refused."""
        with self._lock:
            sock, self._listener = self._listener, None
        if sock is not None:
            ports.renew(self._port)   # stray clients may come for it from now on
            # shutdown first: it stops the listening at once, even while the
            # acceptor thread still waits on the socket
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()

    def accept(self) -> None:
        """Listens again on the same port after `refuse`. While the port was
        free, any outgoing connection of this machine may have been given it
        as its own end (or a client connecting to it, to itself): the listener
        then waits for that connection to end, within DEFAULT_TIMEOUT."""
        with self._lock:
            if self._listener is not None:
                return
        deadline = time.monotonic() + DEFAULT_TIMEOUT
        while True:
            try:
                self._open_listener()
                return
            except OSError as error:
                if error.errno != errno.EADDRINUSE or time.monotonic() >= deadline:
                    raise
            time.sleep(0.05)   # a pause on purpose: the port's other holder has to let go

    @property
    def accepting(self) -> bool:
        with self._lock:
            return self._listener is not None

    def _accept_loop(self) -> None:
        while self.running:
            with self._lock:
                listener = self._listener
            if listener is None:
                self._stopping.wait(0.05)
                continue
            try:
                if not _readable(listener, 0.1):
                    continue
                sock, _ = listener.accept()
                accept_time = time.monotonic()
            except (OSError, ValueError):
                continue            # the listener was closed under us
            if self.drop_new or not self.running:
                sock.close()
                continue
            # Nothing that goes wrong with one connection ends the acceptor:
            # without it the listener would go on completing connections in
            # the kernel that nobody reads (a client's login never answered).
            try:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                with self._cond:
                    conn = Connection(self, sock, len(self._connections), accept_time)
                    self._connections.append(conn)
                    self._cond.notify_all()
            except OSError:         # the peer went away before we looked at it
                sock.close()
                continue
            except Exception as exc:     # recorded, as a handler's fault is
                self.handler_errors.append(exc)
                sock.close()
                continue
            try:
                conn._thread.start()
            except Exception as exc:     # no thread to read it: the connection is closed
                self.handler_errors.append(exc)
                conn.errors.append(f"no reader thread: {exc}")
                conn.close(reset=True)

    def _tick_loop(self) -> None:
        last = time.monotonic()
        while self.running:
            interval = self.heartbeat_interval
            self._stopping.wait(0.05 if interval is None else min(interval, 0.05))
            now = time.monotonic()
            if interval is not None and now - last >= interval:
                last = now
                for conn in self.connections:
                    if not conn.closed:
                        conn.send_heartbeat()

    # ---------------------------------------------------------------- connections

    @property
    def connections(self) -> list[Connection]:
        with self._lock:
            return list(self._connections)

    def connection(self, index: int) -> Connection:
        with self._lock:
            return self._connections[index]

    def wait_connection(self, index: int | None = None,
                        timeout: float = DEFAULT_TIMEOUT) -> Connection:
        """Waits until connection number index exists (default: the first one
        not yet handed out by an earlier call) and returns it."""
        with self._cond:
            if index is None:
                index = self._handed_out
            if not self._cond.wait_for(lambda: len(self._connections) > index, timeout):
                raise TimeoutError(f"no connection {index} within {timeout} s")
            self._handed_out = max(self._handed_out, index + 1)
            return self._connections[index]

    def on_message(self, message_id: int, handler) -> None:
        """Calls handler(connection, Received) for each data package with this
        message id (on the connection's reader thread); None removes it."""
        if handler is None:
            self.handlers.pop(message_id, None)
        else:
            self.handlers[message_id] = handler

    # ---------------------------------------------------------------- stored flows

    def publish(self, flow: int, message_id: int, fields=()) -> int:
        """Appends a message to the front's stored flow and pushes it to every
        client that subscribed to the flow; returns its sequence number.  A
        client that subscribes later with {0, flow, n} gets the flow from n + 1."""
        body = zeph.encode_body(message_id, fields)
        with self._lock:
            store = self._flows.setdefault(flow, [])
            store.append(body)
            seq = len(store)
            for conn in self._connections:
                if flow in conn._live and not conn.closed:
                    conn.send_body(flow, body, seq=seq)
        return seq

    def stored(self, flow: int) -> int:
        with self._lock:
            return len(self._flows.get(flow, ()))

    # ---------------------------------------------------------------- protocol roles

    def _on_control(self, conn: Connection, rec: Received) -> None:
        if rec.kind == "heartbeat":
            return
        if self.mode == "nameserver":
            if rec.flow == zeph.FLOW_DIALOGUE:
                for _ in range(self.ns_prompts):
                    conn.send_control(zeph.FLOW_DIALOGUE, 0, scramble=self.ns_scramble)
            return
        self._on_subscription(conn, rec.flow, rec.seq)

    def release_replays(self) -> int:
        """Serves the subscriptions that `hold_replays` kept (on connections
        still open), in the order they came; returns how many were kept."""
        with self._lock:
            held, self._held_replays = self._held_replays, []
            for conn, flow, count in held:
                if not conn.closed:
                    self._replay(conn, flow, count)
        return len(held)

    def _replay(self, conn: Connection, flow: int, count: int) -> None:
        # With the lock held: the stored flow from count + 1, then live.
        store = self._flows[flow]
        if count > len(store):
            conn.errors.append(f"flow {flow}: client has {count}, the front only {len(store)}")
        for i, body in enumerate(store[count:]):
            conn.send_body(flow, body, seq=count + 1 + i)
        conn.set_next_seq(flow, max(count, len(store)) + 1)
        conn._live.add(flow)

    def _on_subscription(self, conn: Connection, flow: int, count: int) -> None:
        with self._lock:
            store = self._flows.get(flow)
            if store is not None and self.hold_replays:
                self._held_replays.append((conn, flow, count))
            elif store is not None:
                self._replay(conn, flow, count)
            else:
                conn.set_next_seq(flow, count + 1)
                if count == 0:
                    # Nothing published yet: the flow streams from its first package.
                    conn._live.add(flow)
        if self.answer_subscriptions and flow in self.request_flows:
            conn.request_flow(flow, conn.accepted_count(flow))

    def _on_ns_login(self, conn: Connection, rec: Received) -> None:
        data = rec.field(zeph.FENS_USER_INFO.field_id)
        if rec.seq != 1:
            conn.errors.append(f"login with sequence {rec.seq}")
        level2 = data is not None and len(data) == LEV2_FENS_USER_INFO_SIZE
        if data is None or (len(data) != zeph.FENS_USER_INFO.size and not level2):
            conn.errors.append("login without a 124-byte (or level-2 22-byte) ZephFensUserInfoField")
            return
        with conn._cond:
            conn.login_package = rec
            conn.login = {"raw": data.hex()} if level2 else zeph.FENS_USER_INFO.unpack(data)
            conn._cond.notify_all()
        conn.send_ns_answer(self.ns_answer)
