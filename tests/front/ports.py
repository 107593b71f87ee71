"""Listening ports that no other test front on this machine had lately.

A client whose front went away keeps reconnecting to the front's old port
until its test releases it.  The system hands a freed port to the next socket
bound to port 0, often within seconds, and a stray client of another test
running side by side then connects to the new front, where its test sees a
connection that is not its own.  Every front therefore claims its port in a
folder that all test processes share, and takes another one when the port
was claimed, or let go of, less than `KEEP` seconds ago.  A claim is of the
port's number, TCP and UDP alike: a front with a UDP feed at its TCP port
(the level-2 front) binds both before it claims, and passes over a port
whose UDP side another socket holds.

The system offers a socket bound to port 0 the odd ports of the local range
(even ones go to outgoing connections), and only those of its lower half to
a socket that asks for SO_REUSEADDR before the bind: some 7000 ports where
the whole test command claims about 5000, so that a second command on the
machine within the window would find every port offered claimed.  The fronts
and the C++ tests' listeners therefore bind port 0 without it and set it
once bound (the whole range, twice the ports).

The 15 minutes cover the tests that pass: each releases its clients as it
ends, and in a passing run the longest test file takes a few minutes (the
Release and Join file under ThreadSanitizer on a loaded machine, about 3.5).
They do not cover every time-out: a test that hangs until pytest's time-out
(300 s, three or four times that under the sanitizers) or its CTest entry's
(600 s for a Python file, 900 s for cpp_orderapi, up to four times either
under the sanitizers: velo_test_timeouts in CMakeLists.txt) can keep its
client knocking after the claim has run out, and a stray connection in a test
beside it is then one more sign of that failure.  A longer window would pass
over more of the ports the system offers.  The C++ tests keep a claim for the
same time (tests/cpp/support/port_claims.h, kPortKeepSeconds).
"""

from __future__ import annotations

import errno
import os
import socket
import tempfile
import time

FOLDER = os.path.join(tempfile.gettempdir(), "velo-test-front-ports")
KEEP = 900.0
ATTEMPTS = 64


def claim(port: int, now: float | None = None) -> bool:
    """Claims port for the caller, who has it bound: True unless another front
    claimed it or let go of it within the last KEEP seconds."""
    os.makedirs(FOLDER, exist_ok=True)
    path = os.path.join(FOLDER, str(port))
    now = time.time() if now is None else now
    try:
        os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o666))
        return True
    except FileExistsError:
        pass
    try:
        if now - os.stat(path).st_mtime < KEEP:
            return False
        # Only the socket that has the port bound gets here: no two claim at once.
        os.utime(path, (now, now))
        return True
    except FileNotFoundError:   # removed meanwhile by hand: take it
        return claim(port, now)


def renew(port: int) -> None:
    """Starts the port's KEEP seconds again, from now: its front lets go of it."""
    try:
        os.utime(os.path.join(FOLDER, str(port)))
    except OSError:
        pass


def bind(sock_factory, host: str, port: int) -> socket.socket:
    """Returns a socket from sock_factory() bound to (host, port), with no
    claim made: for a port the caller has claimed already."""
    sock = sock_factory()
    try:
        sock.bind((host, port))
    except OSError:
        sock.close()
        raise
    return sock


def bind_claimed(sock_factory, host: str, port: int) -> socket.socket:
    """Returns a socket from sock_factory() bound to (host, port) and claimed.
    Port 0 lets the system choose, and passes over ports claimed lately (the
    sockets holding them stay bound until the choice is made, so the system
    offers others); a named port that is claimed raises EADDRINUSE."""
    return _bind_claimed(sock_factory, None, host, port)[0]


def bind_claimed_with_udp(sock_factory, host: str, port: int) -> tuple[socket.socket, socket.socket]:
    """As bind_claimed, and a UDP socket bound to the same port beside it (a
    front's UDP feed at its TCP port): a port whose UDP side another socket
    holds is passed over as a claimed one is (a named one raises EADDRINUSE)."""
    return _bind_claimed(sock_factory, lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM), host, port)


def _bind_claimed(sock_factory, udp_factory, host: str, port: int):
    passed_over = []
    try:
        for _ in range(ATTEMPTS if port == 0 else 1):
            sock = bind(sock_factory, host, port)
            chosen = sock.getsockname()[1]
            udp = None
            if udp_factory is not None:
                try:
                    udp = bind(udp_factory, host, chosen)
                except OSError as error:
                    if error.errno != errno.EADDRINUSE:
                        sock.close()
                        raise
            if (udp_factory is None or udp is not None) and claim(chosen):
                return sock, udp
            if udp is not None:
                udp.close()
            passed_over.append(sock)
        raise OSError(errno.EADDRINUSE, f"no port free of a recent claim after {len(passed_over)} tries"
                      if port == 0 else f"port {port} was claimed within {KEEP:.0f} s, or its UDP side is taken")
    finally:
        for sock in passed_over:
            sock.close()
