"""UDP unicast feed of the level-2 test front, on 127.0.0.1 at the TCP front's port.

It records every registration datagram (type 0x30000001) with the time it came, acknowledges
on command (0x30000002), and sends given datagrams to the client that registered last, from
the feed's own port or from another one (which the client must drop).
"""

from __future__ import annotations

import socket
import struct
import threading
import time

REGISTRATION, ACKNOWLEDGEMENT = 0x30000001, 0x30000002


class UdpFeed:
    def __init__(self, sock: socket.socket):
        self.sock = sock      # bound to 127.0.0.1 at the TCP front's port, claimed with it (ports.py)
        self.sock.settimeout(0.2)
        self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.other.bind(("127.0.0.1", 0))
        self.registrations: list[tuple[str, float, int]] = []  # hex, monotonic time, client port
        self.client: tuple[str, int] | None = None
        self.auto_ack = False
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        while self.running:
            try:
                data, sender = self.sock.recvfrom(65536)
            except (TimeoutError, socket.timeout):
                continue
            except OSError:
                return
            if len(data) >= 4 and struct.unpack(">I", data[:4])[0] == REGISTRATION:
                with self.lock:
                    self.registrations.append((data.hex(), time.monotonic(), sender[1]))
                    self.client = sender
                    if self.auto_ack:
                        self.sock.sendto(struct.pack(">I", ACKNOWLEDGEMENT), sender)

    def state(self) -> dict:
        with self.lock:
            start = self.registrations[0][1] if self.registrations else 0.0
            return {"registrations": [[h, round(t - start, 3), p] for h, t, p in self.registrations]}

    def ack(self) -> None:
        self.send(struct.pack(">I", ACKNOWLEDGEMENT))

    def send(self, data: bytes, count: int = 1, other: bool = False) -> None:
        with self.lock:
            if self.client is None:
                raise RuntimeError("no client has registered")
            for _ in range(count):
                (self.other if other else self.sock).sendto(data, self.client)

    def stop(self) -> None:
        self.running = False
        self.sock.close()
        self.other.close()
