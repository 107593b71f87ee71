"""Self-tests of the Zeph test front: its codec, its server roles and its control process."""

import errno
import json
import os
import pathlib
import socket
import subprocess
import sys
import threading
import time

import pytest

from front import ports, zeph
from front.exchange import Exchange
from front.server import MALFORMED, ZephFront
import waiting



def H(text):
    return bytes.fromhex(text.replace(" ", ""))


# Logout-style request (flow 1, seq 3), an odd-length body (flow 2, seq 10) and the
# name-server login: the plain package and its bytes as they go out scrambled.
VECTOR_A = (
    H("24 00 01 00 03 00 00 00 00 00 04 10 1C 00 1C 00 00 01 09 01 14 00 14 00"
      "07 00 00 00 74 72 61 64 65 72 30 31 00 00 00 00 00 00 00 00"),
    H("24 00 01 80 03 00 00 00 DB FF FB EF C7 FF E7 EF C7 FE EE EE D3 FE FA EE"
      "D4 FE FA EE A0 8C 9B 8A C5 FE AB BB C5 FE AB BB C5 FE AB BB"),
)
VECTOR_B = (
    H("12 00 02 00 0A 00 00 00 00 00 07 40 0A 00 0A 00 00 01 1A 80 02 00 02 00 31 32"),
    H("12 00 02 80 0A 00 00 00 EE FF F8 BF E4 FF F2 BF E4 FE E8 3F E6 FE EA 3F D7 D4"),
)
LOGIN_RECORD = dict(FensVer=1, FensEnvID="ENV01", FensNodeID="NODE7", FensUserID="FENSU1",
                    UserID="trader01", ClientInfo="pyclient")
LOGIN_SCRAMBLED_HEAD = H(
    "8C 00 01 80 01 00 00 00 73 FF EE FE F7 FF 6A FE F7 FE 04 EF 8B FE 78 EF 8A FE 3D A1 DC CE 0C A1"
    "DC CE 0C A1 DC CE 0C EF 93 8A 49 D8 93 8A 49 D8 93 8A 0F 9D DD D9 5A AC DD D9 5A AC DD D9 5A AC"
    "DD D9 2E DE BC BD 4B AC 8C 8C 4B AC 8C 8C 4B AC 8C 8C 3B D5 EF E0 52 B0")


def login_package(scramble=True):
    record = zeph.FENS_USER_INFO.pack(**LOGIN_RECORD)
    return zeph.encode_message(1, 1, zeph.NS_LOGIN_MESSAGE, [(0x116E, record)], scramble=scramble)


# ---------------------------------------------------------------- codec

@pytest.mark.parametrize("blen, seq, plain, scrambled, key", [
    (5, 1, "6162636465", "989d9c9bfd", 0xFFFFFFF9),
    (8, 2, "6162636461626364", "979d9c9bf6ffffff", 0xFFFFFFF6),
    (3, 7, "616263", "9e9d9c", 0xFFFFFFFF),
])
def test_scramble_body_vectors(blen, seq, plain, scrambled, key):
    assert zeph.scramble_key(blen, seq) == key
    assert zeph.scramble_body(H(plain), blen, seq) == H(scrambled)
    assert zeph.unscramble_body(H(scrambled), blen, seq) == H(plain)


@pytest.mark.parametrize("plain, scrambled", [
    VECTOR_A, VECTOR_B,
    (login_package(scramble=False), LOGIN_SCRAMBLED_HEAD + H("819452b0") * 15),
])
def test_scramble_package_vectors(plain, scrambled):
    assert zeph.scramble_package(plain) == scrambled
    assert zeph.unscramble_package(scrambled) == (plain, True)
    assert zeph.unscramble_package(plain) == (plain, False)


def test_empty_body_scrambles_to_bit_15_only():
    assert zeph.scramble_package(zeph.control_package(1, 0)) == H("0000018000000000")
    assert zeph.unscramble_package(H("0000018000000000")) == (zeph.control_package(1, 0), True)


def test_encode_decode_round_trip():
    fields = [(0x2001, bytes(range(200))), (0x0109, b"\x07\0\0\0trader01" + bytes(8)), (0x55, b"")]
    raw = zeph.encode_message(2, 9, 0x2000, fields, scramble=True)
    pkg = zeph.decode_package(raw)
    assert (pkg.header.body_length, pkg.header.flow, pkg.header.sequence_no, pkg.scrambled) \
        == (8 + 208 + 28 + 8, 2, 9, True)
    body = pkg.message()
    assert (body.message_id, body.fields) == (0x2000, fields)
    assert body.root == zeph.NodeHeader(0, 0, 0x2000, 244, 244)
    # one 200-byte field: body_length 216, package 224
    assert len(zeph.encode_message(1, 1, 0x2000, fields[:1])) == 224
    with pytest.raises(zeph.ZephFormatError):
        zeph.encode_message(1, 1, 0x2000, zeph.filler_fields(4097))
    assert len(zeph.encode_message(1, 1, 0x2000, zeph.filler_fields(4096))) == 4104


def test_fens_user_info_layout():
    rec = zeph.FENS_USER_INFO
    assert rec.size == 124
    assert [m[3] for m in rec.members] == [0, 2, 15, 26, 42, 58]
    data = rec.pack(**LOGIN_RECORD)
    assert data[:2] == b"\1\0" and data[42:50] == b"trader01" and data[123] == 0
    assert rec.unpack(data)["UserID"] == b"trader01"
    with pytest.raises(ValueError):
        rec.pack(FensEnvID="x" * 14)


MALFORMED_EXPECTED = {   # kind: the receive check it fails, or (flow, seq) of a stream-rule fault
    "body_4097": "exceeds 4096", "header_4097": "exceeds 4096",
    "root_pointer": "root node is a reference", "child_pointer": "child at 0 is a reference",
    "root_length": "does not fill", "root_mem_mismatch": "root length differs",
    "child_overrun": "child at 0 runs past", "child_mem_mismatch": "child at 0: length differs",
    "short_body": "has no root node", "wrap16": "has no root node",
    "child_header_truncated": "child header at 0 runs past",
    "seq_gap": (1, 6), "seq_repeat": (1, 4), "unsubscribed_flow": (1, 1), "bad_control": (0, 1),
}


@pytest.mark.parametrize("kind", sorted(MALFORMED))
def test_malformed_packages_fail_one_receive_check(kind):
    raw = MALFORMED[kind](5, 1)             # next sequence number 5 on flow 1
    expected = MALFORMED_EXPECTED[kind]
    head = zeph.Header.unpack(raw)
    if isinstance(expected, tuple):
        pkg = zeph.decode_package(raw)
        assert (pkg.header.flow, pkg.header.sequence_no) == expected
        return
    assert head.sequence_no == 5
    with pytest.raises(zeph.ZephFormatError, match=expected):
        zeph.decode_package(raw[:zeph.HEADER_SIZE + head.body_length]).message()


def test_stream_splitter_reassembles_and_stops_at_impossible_length():
    packages = [zeph.encode_message(1, i, 0x10, [(1, bytes(i))]) for i in range(1, 4)]
    packages.insert(1, zeph.HEARTBEAT)
    stream = b"".join(packages)
    splitter = zeph.StreamSplitter()
    out = []
    for i in range(len(stream)):
        out += splitter.feed(stream[i:i + 1])
    assert out == packages and splitter.pending == 0
    assert splitter.feed(stream) == packages           # many in one read
    with pytest.raises(zeph.ZephFormatError):
        splitter.feed(packages[0] + zeph.Header(4097, 1, 2).pack())
    assert splitter.take_whole() == [packages[0]]
    assert splitter.head().body_length == 4097


# ---------------------------------------------------------------- a raw client

class RawClient:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)

    def send(self, data):
        self.sock.sendall(data)

    def _exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data

    def recv(self, skip_heartbeats=True):
        while True:
            head = zeph.Header.unpack(self._exact(8))
            raw = head.pack() + self._exact(head.body_length)
            if not (skip_heartbeats and head.is_heartbeat):
                return raw

    def close(self):
        self.sock.close()


@pytest.fixture
def front():
    with ZephFront() as f:
        yield f


def test_front_subscription_recording_and_sending(front):
    front.publish(2, 0x4001, [(0x80, b"one")])
    front.publish(2, 0x4001, [(0x80, b"two")])
    client = RawClient(front.port)
    conn = front.wait_connection()
    client.send(zeph.control_package(1, 0) + zeph.control_package(2, 1))
    # the front asks for the dialogue flow and resends the private flow after 1
    assert client.recv() == zeph.control_package(1, 0)
    pushed = zeph.decode_package(client.recv())
    assert (pushed.header.flow, pushed.header.sequence_no, pushed.message().fields) \
        == (2, 2, [(0x80, b"two")])
    assert conn.wait_subscription(2) == 1
    front.publish(2, 0x4001, [(0x80, b"three")])
    assert zeph.Header.unpack(client.recv()).sequence_no == 3

    # requests: plain, then scrambled; a gap is reported
    client.send(zeph.encode_message(1, 1, 0x1002, [(0x107, b"login")]))
    client.send(zeph.encode_message(1, 2, 0x1004, [(0x109, b"bye")], scramble=True))
    first, second = conn.wait_packages(2, flow=1)
    assert (first.message_id, first.scrambled, second.message_id, second.scrambled) \
        == (0x1002, False, 0x1004, True)
    assert second.field(0x109) == b"bye" and conn.errors == []
    client.send(zeph.encode_message(1, 4, 0x1004, [(0x109, b"gap")]))
    conn.wait_packages(3, flow=1)
    assert conn.errors == ["package 4: flow 1 sequence 4, expected 3"]

    # answers count on flow 1; scrambled on request; split over many sends
    conn.scramble = True
    assert conn.send(1, 0x1003, [(0x108, b"ok")]) == 1
    answer = client.recv()
    assert zeph.Header.unpack(answer).scrambled
    assert zeph.decode_package(answer).message().fields == [(0x108, b"ok")]
    batch = conn.package(1, 0x1005, scramble=False) + conn.package(1, 0x1005, scramble=False)
    assert conn.send_raw(batch, chunk=3)
    assert [zeph.Header.unpack(client.recv()).sequence_no for _ in range(2)] == [2, 3]
    conn.send_heartbeat()
    client.send(zeph.HEARTBEAT)
    assert client.recv(skip_heartbeats=False) == H("0000008000000000")   # scrambled too
    conn.wait_packages(1, kind="heartbeat")
    assert bytes(conn.raw_received).endswith(zeph.HEARTBEAT)
    client.close()
    assert conn.wait_closed() is True


def test_front_refuses_drops_and_accepts_again(front):
    port = front.port
    front.refuse()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=2)
    front.accept()
    assert front.port == port
    front.drop_new = True
    client = RawClient(port)
    assert client.sock.recv(8) == b""                      # accepted and closed at once
    front.drop_new = False
    client = RawClient(port)
    front.wait_connection().close(reset=True)
    with pytest.raises((ConnectionResetError, ConnectionError)):
        client.recv()


def test_a_revive_while_the_fronts_die_leaves_both_listening(monkeypatch):
    # A test's handler makes the fronts die on the trading front's thread
    # while the test revives them: the revive comes after the whole die, or
    # the query front, which the die had not reached, stays refused.
    with Exchange() as ex:
        revived = threading.Event()
        accept, refuse = ex.query.accept, ex.query.refuse

        def accept_told():
            accept()
            revived.set()

        def refuse_after_a_revive():
            revived.wait(0.2)      # a revive that does not wait for the die has come by then
            refuse()
        monkeypatch.setattr(ex.query, "accept", accept_told)
        monkeypatch.setattr(ex.query, "refuse", refuse_after_a_revive)
        dying = threading.Thread(target=ex.die)
        dying.start()
        waiting.wait_until(lambda: not ex.trading.accepting, "the die under way")
        ex.revive()
        waiting.join(dying, "the die")
        assert ex.trading.accepting and ex.query.accepting


def test_a_front_takes_no_port_claimed_lately(tmp_path, monkeypatch):
    monkeypatch.setattr(ports, "FOLDER", str(tmp_path))
    with ZephFront() as first:
        port = first.port
        first.refuse()
        first.accept()                      # its own port, again
        assert first.port == port
    # Let go of: refused to the next front that names it, until KEEP has passed.
    with pytest.raises(OSError):
        ZephFront(port=port).start()
    os.utime(tmp_path / str(port), (time.time() - ports.KEEP - 1,) * 2)
    assert ports.claim(port) and not ports.claim(port)
    # Port 0: the ports passed over stay bound until one is claimed, so each
    # offer is a new port.
    offered, claim = [], ports.claim
    monkeypatch.setattr(ports, "claim", lambda p: bool(offered.append(p)) or (len(offered) > 2 and claim(p)))
    with ZephFront() as third:
        assert third.port == offered[-1] and len(set(offered)) == 3


@pytest.mark.parametrize("program, holds", [
    ("ports.claim(PORT)", False),                          # its clients are gone with it
    ("ports.serve_parent(); ports.claim(PORT)", True),     # its parent's, this test's, may knock still
])
def test_a_claim_holds_while_a_process_whose_clients_may_knock_lives(tmp_path, monkeypatch, program, holds):
    monkeypatch.setattr(ports, "FOLDER", str(tmp_path / "velo-test-front-ports"))
    port = 40001
    tests = str(pathlib.Path(__file__).resolve().parents[1])
    subprocess.run([sys.executable, "-c", "import sys; sys.path.insert(0, %r); from front import ports; "
                    "PORT = %d; %s" % (tests, port, program)], env=dict(os.environ, TMPDIR=str(tmp_path)),
                   check=True, timeout=waiting.GUARD)
    assert ports.holds(port) is holds
    assert ports.claim(port) is not holds


def test_a_front_takes_a_port_of_the_local_range_when_the_system_offers_only_claimed_ones(tmp_path, monkeypatch):
    monkeypatch.setattr(ports, "FOLDER", str(tmp_path))
    # Three ports free now; the first two claimed by this test, which lives on.
    sockets = [socket.create_server(("127.0.0.1", 0)) for _ in range(3)]
    free = [sock.getsockname()[1] for sock in sockets]
    for sock in sockets:
        sock.close()
    assert ports.claim(free[0]) and ports.claim(free[1])
    # The system offers only ports that another claim holds.
    claim = ports.claim
    monkeypatch.setattr(ports, "claim", lambda port: port in free and claim(port))
    monkeypatch.setattr(ports, "local_range", lambda: list(free))
    with ZephFront() as front:
        assert front.port == free[2] and ports.holds(free[2])
    monkeypatch.setattr(ports, "local_range", lambda: free[:2])
    with pytest.raises(OSError) as refused:
        ZephFront().start()
    assert refused.value.errno == errno.EADDRINUSE


def test_a_front_with_a_udp_feed_passes_over_a_port_whose_udp_side_is_taken(tmp_path, monkeypatch):
    from front import level2
    monkeypatch.setattr(ports, "FOLDER", str(tmp_path))
    # A port free for TCP (held here, not listened on, so that no other socket
    # takes it) whose UDP side another socket holds: the system's first offer.
    def reusable():
        made = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        made.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        return made
    held = reusable()
    held.bind(("127.0.0.1", 0))
    taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        taken.bind(("127.0.0.1", held.getsockname()[1]))
    except OSError:
        pytest.skip("the UDP side of the port the system gave is in use already")
    port = held.getsockname()[1]
    offers = [port]
    real_bind = ports.bind

    def bind(factory, host, wanted):
        if not offers or wanted != 0:
            return real_bind(factory, host, wanted)

        def beside_held():   # bound beside the socket that holds it
            made = factory()
            made.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            return made
        return real_bind(beside_held, host, offers.pop())
    monkeypatch.setattr(ports, "bind", bind)
    try:
        with level2.Level2Front() as l2:
            assert offers == [] and l2.port != port
            assert l2.udp.sock.getsockname() == ("127.0.0.1", l2.port)
            assert sorted(os.listdir(tmp_path)) == [str(l2.port)]   # claimed; the port passed over not
        with pytest.raises(OSError) as refused:                     # named, its UDP side taken
            ports.bind_claimed_with_udp(reusable, "127.0.0.1", port)
        assert refused.value.errno == errno.EADDRINUSE
    finally:
        taken.close()
        held.close()


def test_a_package_is_seen_only_once_those_before_it_were_handled(front, monkeypatch):
    # A client that sends its first request right behind its subscription,
    # in one write (the level-2 API does): a test that waits for the request
    # and answers it must find the flow's numbering set by the subscription.
    handle = front._on_control

    def slowly(conn, rec):
        time.sleep(0.3)
        handle(conn, rec)
    monkeypatch.setattr(front, "_on_control", slowly)
    client = RawClient(front.port)
    conn = front.wait_connection()
    client.send(zeph.control_package(1, 0) + zeph.encode_message(1, 1, 0x1002, [(0x107, b"login")]))
    conn.wait_packages(1, message_id=0x1002)
    assert conn.subscriptions.get(1) == 0 and conn.errors == []


def test_handler_faults_are_recorded_and_reader_survives(front):
    front.on_message(0x1002, lambda conn, rec: conn.send(1, 0x1003, rec.fields))
    front.on_message(0x1666, lambda conn, rec: 1 / 0)
    client = RawClient(front.port)
    conn = front.wait_connection()
    client.send(zeph.control_package(1, 0))
    assert client.recv() == zeph.control_package(1, 0)
    client.send(zeph.encode_message(1, 1, 0x1666) + zeph.encode_message(1, 2, 0x1002, [(7, b"x")]))
    assert zeph.decode_package(client.recv()).message().fields == [(7, b"x")]
    assert isinstance(front.handler_errors[0], ZeroDivisionError)
    assert "ZeroDivisionError" in conn.errors[0]


def test_periodic_heartbeats():
    with ZephFront(heartbeat_interval=0.05) as f:
        client = RawClient(f.port)
        assert [client.recv(skip_heartbeats=False) for _ in range(2)] == [zeph.HEARTBEAT] * 2


# ---------------------------------------------------------------- name server

def test_name_server_exchange():
    with ZephFront("nameserver", ns_address="tcp://127.0.0.1:6500") as ns:
        client = RawClient(ns.port)
        conn = ns.wait_connection()
        client.send(H("0000018000000000"))
        assert client.recv() == zeph.control_package(1, 0)          # the prompt
        client.send(login_package())
        answer = zeph.decode_package(client.recv())
        assert (answer.header.flow, answer.header.sequence_no) == (1, 1)
        node = zeph.NodeHeader.unpack(answer.body)
        assert answer.body[8:8 + node.length] == b"tcp://127.0.0.1:6500\0"
        login = conn.wait_login()
        assert login == {"FensVer": 1, "FensEnvID": b"ENV01", "FensNodeID": b"NODE7",
                         "FensUserID": b"FENSU1", "UserID": b"trader01", "ClientInfo": b"pyclient"}
        assert conn.login_package.scrambled and len(conn.login_package.raw) == 148
        assert conn.errors == []


def _answer_text(raw):
    pkg = zeph.decode_package(raw)
    node = zeph.NodeHeader.unpack(pkg.body) if len(pkg.body) >= 8 else None
    return pkg, node


@pytest.mark.parametrize("kind, check", [
    ("short_body", lambda pkg, node: pkg.header.body_length == 8),
    ("tiny_body", lambda pkg, node: pkg.header.body_length == 4),
    ("node_overrun", lambda pkg, node: node.length > pkg.header.body_length - 8),
    ("no_nul", lambda pkg, node: b"\0" not in pkg.body[8:]),
    ("not_address", lambda pkg, node: b"://" not in pkg.body),
    ("seq2", lambda pkg, node: pkg.header.sequence_no == 2),
    ("other_flow", lambda pkg, node: pkg.header.flow == 7 and pkg.header.sequence_no == 1),
    ("pointer", lambda pkg, node: node.pointer != 0),
    ("bad_control", lambda pkg, node: pkg.raw == zeph.control_package(0, 5)),
    ("other_control", lambda pkg, node: pkg.raw == zeph.control_package(2, 0)),
])
def test_name_server_malformed_answers(kind, check):
    with ZephFront("nameserver", ns_answer=kind) as ns:
        client = RawClient(ns.port)
        client.send(zeph.control_package(0x8001, 0))
        client.recv()
        client.send(login_package())
        assert check(*_answer_text(client.recv()))


def test_name_server_prompts_twice_and_closes():
    with ZephFront("nameserver", ns_answer="close", ns_prompts=2, ns_scramble=True) as ns:
        client = RawClient(ns.port)
        client.send(zeph.control_package(0x8001, 0))
        assert [client.recv(), client.recv()] == [H("0000018000000000")] * 2
        client.send(login_package())
        assert ns.wait_connection().wait_closed() is False
        assert client.sock.recv(1) == b""


# ---------------------------------------------------------------- control process

def test_control_process_drives_the_front():
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(__file__)))
    proc = subprocess.Popen([sys.executable, "-m", "front.run", "--lifetime", "60"], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        def call(**cmd):
            proc.stdin.write(json.dumps(cmd) + "\n")
            proc.stdin.flush()
            return json.loads(proc.stdout.readline())

        ready = json.loads(proc.stdout.readline())
        assert ready["event"] == "ready"
        connecting = time.monotonic()
        client = RawClient(ready["port"])
        accepted = call(cmd="wait_connection", timeout=5)
        assert (accepted["ok"], accepted["conn"]) == (True, 0)
        # stamped by the acceptor thread when it took the connection, on this clock
        assert connecting <= accepted["accept_time"] <= time.monotonic()
        client.send(zeph.control_package(1, 0))
        assert call(cmd="wait_packages", conn=0, kind="control", timeout=5)["count"] == 1
        assert client.recv() == zeph.control_package(1, 0)
        assert call(cmd="send", conn=0, flow=1, msg="0x1003", fields=[[0x108, "6f6b"]],
                    scramble=True)["seq"] == 1
        assert zeph.decode_package(client.recv()).message().fields == [(0x108, b"ok")]
        client.send(zeph.encode_message(1, 1, 0x1002, [(0x107, b"hi")], scramble=True))
        assert call(cmd="wait_packages", conn=0, flow=1, timeout=5)["indexes"] == "1"
        pkg = call(cmd="package", conn=0, index=1)
        assert (pkg["msg"], pkg["scrambled"], pkg["fields"]) == (0x1002, True, "263:6869")
        sent = call(cmd="batch", conn=0, packages=[{"flow": 1, "msg": 0x1005},
                                                   {"flow": 0, "seq": 0}, {"flow": 2, "seq": 4}])
        assert (sent["seqs"], sent["bytes"]) == ("2", 16 + 8 + 8)
        assert zeph.decode_package(client.recv()).header.sequence_no == 2
        assert client.recv() == zeph.control_package(2, 4)
        bad = call(cmd="malformed", conn=0, kind="seq_gap")
        assert zeph.Header.unpack(H(bad["hex"])).sequence_no == 4
        assert call(cmd="wait_closed", conn=0, timeout=0.1)["error"].startswith("timeout")
        closing = time.monotonic()
        closed = call(cmd="close", conn=0)
        assert closing <= closed["close_time"] <= time.monotonic()
        assert call(cmd="nonsense")["ok"] is False
        assert call(cmd="stop") == {"ok": True}
        assert proc.wait(timeout=10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=5)


def test_level2_role_records_and_answers():
    from front import level2
    sizes = {level2.RSP_USER_LOGIN: 508, level2.USER_LOGOUT: 20, level2.SPECIFIC_SECURITY: 32,
             level2.RSP_INFO: 88}
    assert {r.name: r.size for r in sizes} == {r.name: n for r, n in sizes.items()}
    assert [level2.RSP_USER_LOGIN.offset(m) for m in ("UserRequestID", "TradingDay", "OuterPort")] \
        == [104, 108, 504]
    assert level2.USER_LOGOUT.offset("UserRequestID") == 16

    with level2.Level2Front() as l2:
        client = RawClient(l2.port)
        conn = l2.front.wait_connection()
        client.send(zeph.control_package(1, 0))
        assert client.recv() == zeph.control_package(1, 0)
        login = bytearray(872)
        login[192:196] = (7).to_bytes(4, "little")
        codes = [(0x7136, level2.SPECIFIC_SECURITY.pack(ExchangeID=b"1", SecurityID=c))
                 for c in ("600000", "600001")]
        client.send(zeph.encode_message(1, 1, 0x3100, [(0x0107, bytes(login))])
                    + zeph.encode_message(1, 2, 0x431E, codes))
        answer = zeph.decode_package(client.recv()).message()
        rsp = level2.RSP_USER_LOGIN.unpack(answer.field(0x0108))
        assert (answer.message_id, rsp["UserRequestID"], rsp["SessionID"]) == (0x3101, 7, 5)
        lists = [zeph.decode_package(client.recv()).message() for _ in range(2)]
        assert [(m.message_id, level2.SPECIFIC_SECURITY.unpack(m.field(0x7136))["SecurityID"])
                for m in lists] == [(0x431F, b"600000"), (0x431F, b"600001")]
        assert conn.errors == []
        client.close()


def test_the_readme_block_runs_as_written():
    """The Python block of the front's README is a program that runs."""
    tests = pathlib.Path(__file__).resolve().parents[1]
    text = (tests / "front" / "README.md").read_text()
    block = text.split("```python\n", 1)[1].split("```\n", 1)[0]
    status, out, err = waiting.run_program([sys.executable, "-c", block], "the front README's block",
                                           cwd=tests, env=dict(os.environ, PYTHONPATH=str(tests)))
    assert status == 0, out + err
