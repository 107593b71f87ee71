"""What a model test prints with its failure, so that a failure seen once in
many runs can be read: one time line of the session's own log (the
`zephgate` logger at DEBUG, kept while the run lasts), the model's marks
(its steps, the session's events it read) and the fronts' record of their
connections (each connection's packages received and sent, with the
message, the request id and what names its order, trade or query), then
the faults the fronts saw (a handler that raised, a package out of turn).

    with Timeline({"trading": ex.trading, "query": ex.query}, order_entry) as line:
        line.mark("step 1: insert")
        ...
        print("\\n".join(line.lines()))

Times are time.monotonic() seconds from the time line's start: the clock of
the fronts' stamps and of the client's timers."""
import logging
import time

from front import zeph
from front.exchange import (INPUT_ORDER, INPUT_ORDER_ACTION, LOGIN_ANSWER, LOGIN_REQUEST, ORDER, ORDER_ACTION,
                            ORDER_ACTION_ANSWER, ORDER_INSERT, ORDER_INSERT_ANSWER, ORDER_PUSH, ORDER_SET,
                            QRY_ORDER, QRY_POSITION, QRY_REQ_INFO, QRY_RSP_INFO, QRY_TRADE, QRY_TRADING_ACCOUNT,
                            QUERY, QUERY_ANSWER, RSP_INFO, RSP_USER_LOGIN, TRADE, TRADE_PUSH, TRADE_SET)


class _Kept(logging.Handler):
    """Every record, with the monotonic time it was emitted."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append((time.monotonic(), "%s %s %s: %s" % (
            record.threadName, record.levelname, record.name, record.getMessage())))


class Timeline:
    """The session's log, the model's marks and the fronts' record, on one
    line; `fronts` names each front (a ZephFront), `describe(message_id,
    fields)` tells a data package in a few words."""

    def __init__(self, fronts, describe):
        self.fronts, self.describe = fronts, describe
        self.start = time.monotonic()
        self.marks = []
        self._kept = _Kept()
        self._logger = logging.getLogger("zephgate")
        self._was = None

    def __enter__(self):
        logger = self._logger
        self._was = logger.level, logger.propagate
        # Kept here alone: the test's failure prints it in time with the rest.
        logger.setLevel(logging.DEBUG)
        logger.propagate = False
        logger.addHandler(self._kept)
        return self

    def __exit__(self, *exc):
        self._logger.removeHandler(self._kept)
        self._logger.level, self._logger.propagate = self._was

    def mark(self, text):
        self.marks.append((time.monotonic(), "model: " + text))

    def lines(self):
        """Everything, in time order, one line each."""
        entries = [(at, "log " + text) for at, text in self._kept.records] + list(self.marks)
        for name, front in self.fronts.items():
            entries += _front_record(name, front, self.describe)
        entries.sort(key=lambda entry: entry[0])
        faults = ["          %s: %s" % (name, fault) for name, front in self.fronts.items()
                  for fault in ["a handler raised %r" % error for error in front.handler_errors] + [
                      "connection %d: %s" % (conn.index, error) for conn in front.connections for error in conn.errors]]
        return ["%9.3f %s" % (at - self.start, text) for at, text in entries] + (
            ["          the fronts' faults (a handler that raised, what a client sent wrong):"] + faults if faults else [])


def _front_record(name, front, describe):
    """(time, text) of each connection's start, end and packages."""
    entries = []
    for conn in front.connections:
        label = "%s#%d" % (name, conn.index)
        entries.append((conn.accept_time, "%s accepted (client port %d)" % (label, conn.peer[1])))
        if conn.closed_at is not None:
            by = "the client" if conn.closed_by_peer else "the front" if conn.close_time is not None else "an error"
            entries.append((conn.closed_at, "%s closed by %s" % (label, by)))
        for package in conn.select(kind=None):
            if package.kind == "heartbeat":
                continue
            if package.kind == "control":
                text = "subscribes to flow %d after %d" % (package.flow, package.seq)
            elif package.kind == "bad":
                text = "bad package: %s" % package.error
            else:
                text = describe(package.message_id, package.fields)
            entries.append((package.time, "%s in  %s" % (label, text)))
        sent = []
        count = min(len(conn.sent), len(conn.sent_at))
        for data, at in zip(conn.sent[:count], conn.sent_at[:count]):
            for package in _packages(data):
                head = package.header
                if head.is_heartbeat:
                    continue
                if head.is_control:
                    sent.append((at, "flow %d control %d" % (head.flow, head.sequence_no)))
                    continue
                body = package.message()
                text = describe(body.message_id, body.fields)
                sent.append((at, text if head.flow == zeph.FLOW_DIALOGUE else
                             "flow %d #%d %s" % (head.flow, head.sequence_no, text)))
        entries += [(at, "%s out %s" % (label, text)) for at, text in _rows_together(sent)]
    return entries


def _rows_together(sent):
    """The rows of one query answer as one line (their answer's head, then each row)."""
    out = []
    for at, text in sent:
        head, row, rest = text.partition(": row ")
        if row and out and out[-1][1].startswith(head + ": rows "):
            out[-1] = (out[-1][0], out[-1][1] + "; " + rest)
        elif row:
            out.append((at, head + ": rows " + rest))
        else:
            out.append((at, text))
    return out


def _packages(data):
    try:
        return [zeph.decode_package(raw) for raw in zeph.StreamSplitter().feed(data)]
    except zeph.ZephFormatError:
        return []


# ---------------------------------------------------------------- order entry

_QUERIES = {QRY_ORDER.field_id: "orders", QRY_TRADE.field_id: "trades", QRY_POSITION.field_id: "positions",
            QRY_TRADING_ACCOUNT.field_id: "account"}


def _values(fields, record):
    for field_id, data in fields:
        if field_id == record.field_id and len(data) >= record.size:
            return record.unpack(data)
    return None


def _error(fields):
    info = _values(fields, RSP_INFO)
    return "" if info is None or not info["ErrorID"] else " error %d" % info["ErrorID"]


def _order(o):
    return "%s (%d, %d, %d) %s traded %d cancelled %d" % (
        o["OrderSysID"].decode() or "-", o["FrontID"], o["SessionID"], o["OrderRef"], o["OrderStatus"].decode(),
        o["VolumeTraded"], o["VolumeCanceled"])


def order_entry(message_id, fields):
    """An order-entry package in a few words."""
    v = None
    if message_id == LOGIN_REQUEST:
        return "login, request %d" % (int.from_bytes(fields[0][1][:4], "little", signed=True) if fields else 0)
    if message_id == LOGIN_ANSWER and (v := _values(fields, RSP_USER_LOGIN)) is not None:
        return "login answer, request %d: session %d, private flow %d%s" % (
            v["UserRequestID"], v["SessionID"], v["PrivateFlowCount"], _error(fields))
    if message_id in (ORDER_INSERT, ORDER_INSERT_ANSWER) and (v := _values(fields, INPUT_ORDER)) is not None:
        return "%s, request %d: ref %d %s %d%s%s" % (
            "insert" if message_id == ORDER_INSERT else "insert answer", v["UserRequestID"], v["OrderRef"],
            v["SecurityID"].decode(), v["VolumeTotalOriginal"],
            " number %s" % v["OrderSysID"].decode() if v["OrderSysID"] else "", _error(fields))
    if message_id in (ORDER_ACTION, ORDER_ACTION_ANSWER) and (v := _values(fields, INPUT_ORDER_ACTION)) is not None:
        return "%s, request %d: %s (%d, %d, %d)%s" % (
            "cancel" if message_id == ORDER_ACTION else "cancel answer", v["UserRequestID"],
            v["OrderSysID"].decode() or "-", v["FrontID"], v["SessionID"], v["OrderRef"], _error(fields))
    if message_id == ORDER_PUSH and (v := _values(fields, ORDER)) is not None:
        return "order " + _order(v)
    if message_id == TRADE_PUSH and (v := _values(fields, TRADE)) is not None:
        return "trade %s of %s: %d" % (v["TradeID"].decode(), v["OrderSysID"].decode(), v["Volume"])
    if message_id == QUERY and (v := _values(fields, QRY_REQ_INFO)) is not None:
        return "query of the %s, request %d" % (_QUERIES.get(v["QueryID"], hex(v["QueryID"])), v["RequestID"])
    if message_id == QUERY_ANSWER and (v := _values(fields, QRY_RSP_INFO)) is not None:
        head = "query answer, request %d" % v["RequestID"]
        if (row := _values(fields, ORDER_SET)) is not None:
            return "%s: row %s" % (head, _order(row))
        if (row := _values(fields, TRADE_SET)) is not None:
            return "%s: row %s of %s" % (head, row["TradeID"].decode(), row["OrderSysID"].decode())
        return "%s: end%s" % (head, "" if v["EndFlag"] == b"3" else " flag %r" % v["EndFlag"])
    return "message %#06x" % message_id
