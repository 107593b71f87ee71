"""Listening ports that no live test on this machine may still send its
clients to.

A client whose front went away keeps reconnecting to the front's old port
until its test releases it.  The system hands a freed port to the next socket
bound to port 0, often within seconds, and a stray client of another test
running side by side then connects to the new front, where its test sees a
connection that is not its own.  Every front therefore claims its port in a
folder that all test processes share, and passes over a port that another
claim still holds.  A claim is of the port's number, TCP and UDP alike: a
front with a UDP feed at its TCP port (the level-2 front) binds both before
it claims, and passes over a port whose UDP side another socket holds.

A claim is a file named after the port that names the processes whose
clients may knock at it: the claiming process, and its parent where the
front serves the process that started it (`serve_parent`: the front of
run.py, driven by a C++ test; the exchange a benchmark starts).  A claim
holds while one of those processes lives, from the claim, or from the
moment its front let go of the port (`renew`), for at most `KEEP` seconds; a
client in a process that has ended knocks no more, so its claims are taken
at once.  A process is named by its id and its start time (the kernel's, in
/proc), so that an id used again by a new process is not taken for the old
one: the file holds one line, the process namespace as /proc/self/ns/pid
names it, then "pid/start" for each process named; a claim that names no process (a file of an older test command, one
written in another process namespace, or /proc out of sight) holds for
KEEP seconds from its time, whoever made it.  A claim is written whole into
a file of its own and moved into place, so that a reader sees the old claim
or the new one, never a part; only the process that has the port bound
claims it (a port the system chose is bound without SO_REUSEADDR), so that
no two claim one port at once.

The system offers a socket bound to port 0 the odd ports of the local range
(even ones go to outgoing connections), and only those of its lower half to
a socket that asks for SO_REUSEADDR before the bind: the fronts and the C++
tests' listeners therefore bind port 0 without it and set it once bound (the
whole range, twice the ports).  Should the system's first ATTEMPTS offers all
be claimed, every port of the local range is tried in turn, in random order,
so that a front is refused a port only when the system has none free of a
live claim.

The 15 minutes bound a claim of a process that lives on: a test that hangs
until pytest's time-out (300 s, three or four times that under the
sanitizers) or its CTest entry's (up to four times 900 s under the
sanitizers: velo_test_timeouts in CMakeLists.txt) can keep its client
knocking after its claims have run out, and a stray connection in a test
beside it is then one more sign of that failure.  The C++ tests keep their
claims by the same rules in the same folder (tests/cpp/support/port_claims.h).
"""

from __future__ import annotations

import errno
import os
import random
import socket
import tempfile
import time

FOLDER = os.path.join(tempfile.gettempdir(), "velo-test-front-ports")
KEEP = 900.0
ATTEMPTS = 64
LOCAL_RANGE = "/proc/sys/net/ipv4/ip_local_port_range"

_parent: str | None = None     # "pid/start" of the process this one's fronts serve


def process_start(pid: int) -> int | None:
    """The start time of the live process pid (the kernel's clock ticks after
    boot), or None when there is no such process, or it has ended."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as stat:
            text = stat.read()
        fields = text[text.rindex(b")") + 2:].split()   # after the name, which may hold anything
        return None if fields[0] in (b"Z", b"X") else int(fields[19])
    except (OSError, ValueError, IndexError):
        return None


def serve_parent() -> None:
    """The fronts of this process serve the process that started it: their
    claims hold while either process lives."""
    global _parent
    pid = os.getppid()
    start = process_start(pid)
    _parent = None if start is None else "%d/%d" % (pid, start)


def _owners() -> str:
    """The claim's content: the process namespace, then each process named."""
    pid = os.getpid()
    start = process_start(pid)
    try:
        namespace = os.readlink("/proc/self/ns/pid")
    except OSError:
        return ""
    if start is None:
        return ""
    return " ".join([namespace, "%d/%d" % (pid, start)] + ([_parent] if _parent else [])) + "\n"


def _path(port: int) -> str:
    return os.path.join(FOLDER, str(port))


def holds(port: int) -> bool:
    """Whether a claim of the port holds (see the module text)."""
    path = _path(port)
    try:
        if time.time() - os.stat(path).st_mtime >= KEEP:
            return False
        with open(path, encoding="ascii", errors="replace") as claim:
            words = claim.read().split()
    except FileNotFoundError:
        return False
    except OSError:
        return True
    try:
        own = os.readlink("/proc/self/ns/pid")
    except OSError:
        own = None
    if len(words) < 2 or words[0] != own:
        return True
    for word in words[1:]:
        pid, _, start = word.partition("/")
        if not (pid.isdigit() and start.isdigit()):
            return True
        if process_start(int(pid)) == int(start):
            return True
    return False


def claim(port: int) -> bool:
    """Claims port for the caller, who has it bound: True unless another claim
    holds it."""
    os.makedirs(FOLDER, exist_ok=True)
    if holds(port):
        return False
    # Only the socket that has the port bound gets here: no two claim at once.
    written = os.path.join(FOLDER, ".%d.%d" % (port, os.getpid()))
    with open(written, "w", encoding="ascii") as new:
        new.write(_owners())
    os.replace(written, _path(port))
    return True


def renew(port: int) -> None:
    """Starts the port's KEEP seconds again, from now: its front lets go of it."""
    try:
        os.utime(_path(port))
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
    Port 0 lets the system choose, and passes over ports claimed (the sockets
    holding them stay bound until the choice is made, so the system offers
    others), then tries the local range; a named port that is claimed raises
    EADDRINUSE."""
    return _bind_claimed(sock_factory, None, host, port)[0]


def bind_claimed_with_udp(sock_factory, host: str, port: int) -> tuple[socket.socket, socket.socket]:
    """As bind_claimed, and a UDP socket bound to the same port beside it (a
    front's UDP feed at its TCP port): a port whose UDP side another socket
    holds is passed over as a claimed one is (a named one raises EADDRINUSE)."""
    return _bind_claimed(sock_factory, lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM), host, port)


def local_range() -> list[int]:
    """The ports of the system's local range, in random order."""
    try:
        with open(LOCAL_RANGE) as bounds:
            low, high = (int(bound) for bound in bounds.read().split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    ports = list(range(low, high + 1))
    random.shuffle(ports)
    return ports


def _bind_claimed(sock_factory, udp_factory, host: str, port: int):
    def take(sock):
        """(sock, its UDP socket) when its port is claimed now, else None."""
        chosen = sock.getsockname()[1]
        udp = None
        if udp_factory is not None:
            try:
                udp = bind(udp_factory, host, chosen)
            except OSError as error:
                if error.errno != errno.EADDRINUSE:
                    sock.close()
                    raise
                return None
        if claim(chosen):
            return sock, udp
        if udp is not None:
            udp.close()
        return None

    if port != 0:
        sock = bind(sock_factory, host, port)
        taken = take(sock)
        if taken is None:
            sock.close()
            raise OSError(errno.EADDRINUSE, "port %d is claimed, or its UDP side is taken" % port)
        return taken
    passed_over = []
    try:
        for _ in range(ATTEMPTS):
            sock = bind(sock_factory, host, 0)
            taken = take(sock)
            if taken is not None:
                return taken
            passed_over.append(sock)
    finally:
        for sock in passed_over:
            sock.close()
    for candidate in local_range():
        if holds(candidate):
            continue
        try:
            sock = bind(sock_factory, host, candidate)
        except OSError as error:
            if error.errno == errno.EADDRINUSE:
                continue
            raise
        taken = take(sock)
        if taken is not None:
            return taken
        sock.close()
    raise OSError(errno.EADDRINUSE, "no port of the local range is free of a live claim")
