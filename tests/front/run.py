"""The Zeph test front as a process, driven by JSON lines (for the C++ tests).

Start:   python3 -m front.run --mode front        (PYTHONPATH holding tests/)
    or:  python3 <repo>/tests/front/run.py --mode nameserver --ns-address tcp://127.0.0.1:6500

The first line on stdout is {"event":"ready","port":P,"mode":"front"} (and
"control_port" with --control tcp).  Then each command line gets exactly one
reply line.  Commands are JSON objects with "cmd"; an optional "id" is echoed.
Replies are flat JSON objects whose values are numbers, booleans or strings
(bytes as lowercase hex, lists as comma-separated text, the faults of "errors"
joined by " | "), so a test can read a value by searching for "key": without a
JSON library; the one exception is the reply of "udp" (--mode level2), whose
"registrations" is a list of lists.  Times are seconds of time.monotonic(), the
clock of the client's timers, stamped where the event happened: "accept_time"
(wait_connection) by the acceptor thread as it took the connection,
"close_time" (close) as the front shut it, "time" (package) as the reader
thread received it:

    -> {"cmd":"wait_connection","timeout":5}
    <- {"ok":true,"conn":0,"accept_time":1234.567891,"peer_port":40512}
    -> {"cmd":"wait_packages","conn":0,"count":1,"kind":"control","timeout":5}
    <- {"ok":true,"count":1,"indexes":"0"}
    -> {"cmd":"send","conn":0,"flow":1,"msg":4099,"fields":[[265,"07000000"]]}
    <- {"ok":true,"seq":1}
    -> {"cmd":"malformed","conn":0,"kind":"seq_gap"}
    <- {"ok":true,"hex":"..."}
    -> {"cmd":"wait_closed","conn":0,"timeout":5}
    <- {"ok":true,"by_peer":true}
    -> {"cmd":"stop"}
    <- {"ok":true}

A failed command answers {"ok":false,"error":"..."}; a wait that runs out
answers with an error that starts with "timeout"; a wait without "timeout" is
bounded by the hang guard (server.DEFAULT_TIMEOUT).  Integers may also be given
as strings ("0x1003").  With --control stdin (the default) the front stops at
the end of its input; with --control tcp it serves one control connection on
127.0.0.1 and stops when that closes.  --lifetime bounds the process's life in
any case.  The commands are the keys of COMMANDS below.
"""

from __future__ import annotations

import argparse
import json
import os
import socket
import sys
import threading

if __package__ in (None, ""):            # started by path
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    __package__ = "front"

from front import ports, zeph              # noqa: E402
from front.server import DEFAULT_TIMEOUT, ZephFront, Received  # noqa: E402
from front.orderentry import DEFAULT_LOGIN, OrderEntryFront  # noqa: E402
from front import level1  # noqa: E402
from front.derive import DeriveServer  # noqa: E402
from front.level2 import DEFAULT_LOGIN as LEVEL2_LOGIN, Level2Front  # noqa: E402

MAX_WAIT = max(60.0, DEFAULT_TIMEOUT)


def _int(value) -> int:
    return int(value, 0) if isinstance(value, str) else int(value)


def _fields(args) -> list:
    return [(_int(tag), bytes.fromhex(data)) for tag, data in args.get("fields", [])]


def _opt_bool(args, key):
    return None if args.get(key) is None else bool(args[key])


def _timeout(args) -> float:
    return min(float(args.get("timeout", DEFAULT_TIMEOUT)), MAX_WAIT)


def _package_reply(rec: Received) -> dict:
    return {
        "index": rec.index, "kind": rec.kind, "flow": rec.flow, "seq": rec.seq,
        "body_length": rec.header.body_length, "scrambled": rec.scrambled,
        "msg": -1 if rec.message_id is None else rec.message_id,
        "fields": ",".join(f"{tag}:{data.hex()}" for tag, data in rec.fields),
        "body": rec.body.hex(), "raw": rec.raw.hex(), "error": rec.error or "",
        "time": round(rec.time, 6),
    }


class Controller:
    """Maps command lines to the front's operations."""

    def __init__(self, front: ZephFront):
        self.front = front
        self.stopped = False

    def conn(self, args):
        return self.front.connection(_int(args.get("conn", 0)))

    def handle_line(self, line: str) -> str:
        args = None
        try:
            args = json.loads(line)
            reply = {"ok": True}
            reply.update(COMMANDS[args["cmd"]](self, args) or {})
        except TimeoutError as exc:
            reply = {"ok": False, "error": f"timeout: {exc}"}
        except KeyError as exc:
            reply = {"ok": False, "error": f"missing or unknown {exc}"}
        except Exception as exc:  # every fault becomes a reply, never a dead front
            reply = {"ok": False, "error": f"{type(exc).__name__}: {exc}"}
        if isinstance(args, dict) and "id" in args:
            reply["id"] = args["id"]
        return json.dumps(reply, separators=(",", ":"))

    # ---------------------------------------------------------------- commands

    def status(self, args):
        return {"port": self.front.port, "mode": self.front.mode,
                "accepting": self.front.accepting, "connections": len(self.front.connections)}

    def set(self, args):
        f = self.front
        if "conn" in args:                      # per connection: only its scrambling
            self.conn(args).scramble = bool(args["scramble"])
            return
        for key in ("scramble", "answer_subscriptions", "ns_scramble", "drop_new"):
            if key in args:
                setattr(f, key, bool(args[key]))
        if "request_flows" in args:
            f.request_flows = {_int(x) for x in args["request_flows"]}
        if "heartbeat" in args:
            f.heartbeat_interval = None if args["heartbeat"] is None else float(args["heartbeat"])
        if "ns_address" in args:
            f.ns_address = args["ns_address"]
        if "ns_answer" in args:
            f.ns_answer = args["ns_answer"]
        if "ns_prompts" in args:
            f.ns_prompts = _int(args["ns_prompts"])

    def refuse(self, args):
        self.front.refuse()

    def accept(self, args):
        self.front.accept()
        return {"port": self.front.port}

    def wait_connection(self, args):
        index = args.get("conn")
        conn = self.front.wait_connection(None if index is None else _int(index), _timeout(args))
        return {"conn": conn.index, "accept_time": round(conn.accept_time, 6), "peer_port": conn.peer[1]}

    def send(self, args):
        seq = self.conn(args).send(_int(args["flow"]), _int(args["msg"]), _fields(args),
                                   seq=None if args.get("seq") is None else _int(args["seq"]),
                                   scramble=_opt_bool(args, "scramble"))
        return {"seq": seq}

    def send_body(self, args):
        seq = self.conn(args).send_body(_int(args["flow"]), bytes.fromhex(args["hex"]),
                                        seq=None if args.get("seq") is None else _int(args["seq"]),
                                        scramble=_opt_bool(args, "scramble"))
        return {"seq": seq}

    def batch(self, args):
        """Several packages in one send, or split into chunks of "chunk" bytes.
        An item with "msg" is a message on the flow's next sequence number; an
        item without one is the control package {0, flow, seq}."""
        conn = self.conn(args)
        data, seqs = b"", []
        for item in args["packages"]:
            if "msg" not in item:
                pkg = zeph.control_package(_int(item.get("flow", 0)), _int(item.get("seq", 0)))
                if _opt_bool(item, "scramble"):
                    pkg = zeph.scramble_package(pkg)
                data += pkg
                continue
            pkg = conn.package(_int(item["flow"]), _int(item["msg"]), _fields(item),
                               scramble=_opt_bool(item, "scramble"))
            seqs.append(zeph.Header.unpack(pkg).sequence_no)
            data += pkg
        sent = conn.send_raw(data, chunk=args.get("chunk"), pause=float(args.get("pause", 0.0)))
        return {"sent": sent, "seqs": ",".join(map(str, seqs)), "bytes": len(data)}

    def control(self, args):
        return {"sent": self.conn(args).send_control(_int(args["flow"]), _int(args.get("seq", 0)),
                                                     scramble=_opt_bool(args, "scramble"))}

    def heartbeat(self, args):
        return {"sent": self.conn(args).send_heartbeat(scramble=_opt_bool(args, "scramble"))}

    def request_flow(self, args):
        return {"sent": self.conn(args).request_flow(_int(args["flow"]), _int(args["count"]))}

    def raw(self, args):
        return {"sent": self.conn(args).send_raw(bytes.fromhex(args["hex"]), chunk=args.get("chunk"),
                                                 pause=float(args.get("pause", 0.0)))}

    def malformed(self, args):
        data = self.conn(args).send_malformed(args["kind"], _int(args.get("flow", 1)),
                                              scramble=bool(args.get("scramble", False)))
        return {"hex": data.hex()}

    def ns_answer(self, args):
        return {"hex": self.conn(args).send_ns_answer(args.get("kind", "address"),
                                                      args.get("text")).hex()}

    def publish(self, args):
        return {"seq": self.front.publish(_int(args["flow"]), _int(args["msg"]), _fields(args))}

    def next_seq(self, args):
        conn, flow = self.conn(args), _int(args["flow"])
        if "set" in args:
            conn.set_next_seq(flow, _int(args["set"]))
        return {"seq": conn.next_seq(flow)}

    def received(self, args):
        conn = self.conn(args)
        return {"packages": len(conn.packages), "bytes": len(conn.raw_received),
                "closed": conn.closed, "closed_by_peer": conn.closed_by_peer,
                "errors": len(conn.errors), "error": conn.errors[0] if conn.errors else ""}

    def packages(self, args):
        found = self.conn(args).select(args.get("kind", "data"),
                                       None if args.get("flow") is None else _int(args["flow"]),
                                       None if args.get("msg") is None else _int(args["msg"]))
        return {"count": len(found), "indexes": ",".join(str(p.index) for p in found)}

    def package(self, args):
        conn = self.conn(args)
        with conn._cond:
            rec = conn.packages[_int(args["index"])]
        return _package_reply(rec)

    def raw_received(self, args):
        conn = self.conn(args)
        with conn._cond:
            return {"hex": bytes(conn.raw_received[_int(args.get("start", 0)):]).hex()}

    def wait_packages(self, args):
        found = self.conn(args).wait_packages(
            _int(args.get("count", 1)), args.get("kind", "data"),
            None if args.get("flow") is None else _int(args["flow"]),
            None if args.get("msg") is None else _int(args["msg"]), _timeout(args))
        return {"count": len(found), "indexes": ",".join(str(p.index) for p in found)}

    def wait_closed(self, args):
        return {"by_peer": self.conn(args).wait_closed(_timeout(args))}

    def wait_subscription(self, args):
        return {"count": self.conn(args).wait_subscription(_int(args["flow"]), _timeout(args))}

    def subscriptions(self, args):
        subs = self.conn(args).subscriptions
        return {"flows": ",".join(f"{f}:{n}" for f, n in sorted(subs.items()))}

    def wait_login(self, args):
        conn = self.conn(args)
        login = conn.wait_login(_timeout(args))
        reply = {k: (v.decode("latin-1") if isinstance(v, bytes) else v) for k, v in login.items()}
        reply.update({"record": conn.login_package.field(zeph.FENS_USER_INFO.field_id).hex(),
                      "raw": conn.login_package.raw.hex(),
                      "scrambled": conn.login_package.scrambled})
        return reply

    def errors(self, args):
        errs = list(self.conn(args).errors)
        return {"count": len(errs), "text": " | ".join(errs)}

    def close(self, args):
        conn = self.conn(args)
        conn.close(reset=bool(args.get("reset", False)))
        return {"close_time": round(conn.close_time or 0.0, 6)}

    def stop(self, args):
        self.stopped = True


COMMANDS = {name: getattr(Controller, name) for name in (
    "status", "set", "refuse", "accept", "wait_connection", "send", "send_body", "batch",
    "control", "heartbeat", "request_flow", "raw", "malformed", "ns_answer", "publish",
    "next_seq", "received", "packages", "package", "raw_received", "wait_packages",
    "wait_closed", "wait_subscription", "subscriptions", "wait_login", "errors", "close",
    "stop")}


class OrderEntryController(Controller):
    """Commands of --mode orderentry: "side":"query" picks the query front on
    port + 1 (default: the trading front); "login" sets the login answer."""

    def __init__(self, oe: OrderEntryFront):
        super().__init__(oe.trading)
        self.oe = oe

    def handle_line(self, line: str) -> str:
        try:
            side = json.loads(line).get("side", "trading")
        except (ValueError, AttributeError):
            side = "trading"
        self.front = self.oe.query if side == "query" else self.oe.trading
        return super().handle_line(line)

    def login(self, args):
        self.oe.login.update({k: args[k] for k in DEFAULT_LOGIN if k in args})
        return {"answered": self.oe.logins_answered}


COMMANDS["login"] = lambda controller, args: type(controller).login(controller, args)


class Level1Controller(Controller):
    """Commands of --mode level1: "login" sets the login answer (keys of
    level1.DEFAULT_LOGIN) and "answer_codes" switches the subscription answers."""

    def login(self, args):
        front = self.front
        front.login.update({k: args[k] for k in level1.DEFAULT_LOGIN if k in args})
        if "answer_codes" in args:
            front.answer_codes = bool(args["answer_codes"])
        return {"answered": front.logins_answered}


class DeriveController(Controller):
    """Commands of --mode derive: "derive" sets the error of the server's answers
    ("answer_error") and tells the logins answered so far."""

    def derive(self, args):
        if "answer_error" in args:
            self.front.answer_error = _int(args["answer_error"])
        return {"logins": self.front.logins}


COMMANDS["derive"] = DeriveController.derive


class Level2Controller(Controller):
    """Commands of --mode level2: "l2login" sets the answers (keys of level2.DEFAULT_LOGIN)."""

    def __init__(self, l2: Level2Front):
        super().__init__(l2.front)
        self.l2 = l2

    def l2login(self, args):
        self.l2.login.update({k: args[k] for k in LEVEL2_LOGIN if k in args})
        return {"answered": self.l2.logins_answered}


    def udp(self, args):
        """The UDP feed: {"action": "state"}, {"action": "ack"}, {"action": "auto_ack", "on": true} or
        {"action": "send", "hex": ..., "count": 1, "other": false} (other: from another port)."""
        feed = self.l2.udp
        action = args["action"]
        if action == "ack":
            feed.ack()
        elif action == "auto_ack":
            feed.auto_ack = bool(args.get("on", True))
        elif action == "send":
            feed.send(bytes.fromhex(args["hex"]), int(args.get("count", 1)), bool(args.get("other", False)))
        return feed.state()


COMMANDS["l2login"] = Level2Controller.l2login
COMMANDS["udp"] = Level2Controller.udp


def _serve(controller: Controller, lines, write) -> None:
    for line in lines:
        line = line.strip()
        if not line:
            continue
        write(controller.handle_line(line) + "\n")
        if controller.stopped:
            break


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="front.run", description="Zeph test front")
    parser.add_argument("--mode", choices=("front", "nameserver", "orderentry", "level1", "level2", "derive"), default="front")
    parser.add_argument("--scramble", action="store_true", help="scramble what the front sends")
    parser.add_argument("--no-answer-subscriptions", action="store_true")
    parser.add_argument("--heartbeat", type=float, default=None, help="seconds between heartbeats")
    parser.add_argument("--ns-address", default=None, help="front address the name server hands out")
    parser.add_argument("--ns-answer", default="address", help="answer kind or silent/close/reset")
    parser.add_argument("--ns-prompts", type=int, default=1)
    parser.add_argument("--ns-scramble", action="store_true")
    parser.add_argument("--control", choices=("stdin", "tcp"), default="stdin")
    parser.add_argument("--lifetime", type=float, default=600.0, help="seconds before the front exits")
    opts = parser.parse_args(argv)
    ports.serve_parent()   # the clients are the C++ test's, which started this process

    if opts.mode == "orderentry":
        oe = OrderEntryFront(scramble=opts.scramble, heartbeat_interval=opts.heartbeat).start()
        front, controller = oe, OrderEntryController(oe)
    elif opts.mode == "level1":
        front = level1.Level1Front(scramble=opts.scramble, answer_subscriptions=not opts.no_answer_subscriptions,
                                   heartbeat_interval=opts.heartbeat).start()
        controller = Level1Controller(front)
    elif opts.mode == "derive":
        front = DeriveServer(scramble=opts.scramble, heartbeat_interval=opts.heartbeat).start()
        controller = DeriveController(front)
    elif opts.mode == "level2":
        l2 = Level2Front(scramble=opts.scramble, heartbeat_interval=opts.heartbeat).start()
        front, controller = l2, Level2Controller(l2)
    else:
        front = ZephFront(opts.mode, scramble=opts.scramble,
                          answer_subscriptions=not opts.no_answer_subscriptions,
                          heartbeat_interval=opts.heartbeat, ns_address=opts.ns_address,
                          ns_answer=opts.ns_answer, ns_prompts=opts.ns_prompts,
                          ns_scramble=opts.ns_scramble).start()
        controller = Controller(front)
    out_lock = threading.Lock()

    def write(text: str) -> None:
        with out_lock:
            sys.stdout.write(text)
            sys.stdout.flush()

    def expire() -> None:
        front.stop()
        os._exit(3)

    timer = threading.Timer(opts.lifetime, expire)
    timer.daemon = True
    timer.start()
    ready = {"event": "ready", "port": front.port, "mode": opts.mode}
    if opts.mode == "orderentry":
        ready["query_port"] = front.query_port
    try:
        if opts.control == "stdin":
            write(json.dumps(ready, separators=(",", ":")) + "\n")
            _serve(controller, sys.stdin, write)
        else:
            with socket.create_server(("127.0.0.1", 0)) as listener:
                listener.settimeout(min(opts.lifetime, MAX_WAIT))
                ready["control_port"] = listener.getsockname()[1]
                write(json.dumps(ready, separators=(",", ":")) + "\n")
                sock, _ = listener.accept()
            with sock, sock.makefile("r", encoding="utf-8") as rfile, \
                    sock.makefile("w", encoding="utf-8") as wfile:
                def send(text: str) -> None:
                    wfile.write(text)
                    wfile.flush()
                _serve(controller, rfile, send)
    except (OSError, TimeoutError):
        pass
    finally:
        timer.cancel()
        front.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
