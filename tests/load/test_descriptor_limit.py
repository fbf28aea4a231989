"""The service's descriptors near its open-files limit: it keeps the last 64 in reserve. Clients
that ask for a large file and never read take no descriptor of the reserve, since the service
closes the connections that made no progress longest first, so an administrator's call on a new
connection is answered throughout and no descriptor is left behind; connections that it cannot
close (handshakes under way) make it stop accepting at the reserve, after a growing wait, and take
new clients again once the others have gone. The service runs with a small open-files limit so
that the limit is quick to reach; everything talks to loopback only."""

import os
import re
import resource
import socket
import struct
import sys
import threading
import time
from pathlib import Path

import pytest

from blackbox_harness import BINARY, Service, make_host_root

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "blackbox"))
from tokens import bearer  # noqa: E402

LIMIT = 300  # the open-files limit, soft and hard, of the service of the flood
RESERVE = 64  # descriptors the service keeps below its limit
ROUTE = "/api/v1/config/createservercerts"  # answers without opening a file
READERS_LIMIT = 1024  # the open-files limit of the service of the readers that never read
NEVER_READERS = 600
BIG_FILE = 4 << 20
ADMIN_WAIT = 1.0  # an administrator's call on a new connection is answered within it
PROBE_EVERY = 0.1


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def accept_pauses(stderr):
    """The waits, in ms, of the service's pauses in accepting at the reserve, in order."""
    return [int(ms) for ms in re.findall(
        r"http: Accept paused: \d+ of \d+ descriptors open, the last 64 kept in reserve, and no "
        r"connection to close; retrying in (\d+)ms\n", stderr)]


def wait_for(what, check, seconds=30):
    deadline = time.monotonic() + seconds
    while not check():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


def reply_head(conn):
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = conn.recv(65536)
        assert chunk, reply
        reply += chunk
    return reply


def ask(conn, headers):
    """One keep-alive request for ROUTE on conn; the reply's status line."""
    conn.sendall((f"POST {ROUTE} HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n" +
                  "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n").encode())
    return reply_head(conn).split(b"\r\n", 1)[0]


def closed_by_peer(conn, seconds=30):
    """Whether the service closes conn within the time."""
    conn.settimeout(seconds)
    try:
        return conn.recv(65536) == b""
    except (OSError, socket.timeout) as e:
        return not isinstance(e, socket.timeout)


def reset(sock):
    """Closes with a TCP reset instead of an orderly close."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


@pytest.fixture
def limited(tmp_path, pki):
    """Starts the service under `prlimit --nofile=limit:limit` with the given arguments and a
    4 MiB file big.bin in its web tree."""
    if not BINARY:
        pytest.skip("QEL_BINARY is not set")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    started = []

    def start(limit, args):
        if hard < limit + 800:
            pytest.skip(f"this process may open only {hard} files")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        # The service starts under prlimit, which leaves it the same process.
        wrapper = tmp_path / "limited.sh"
        wrapper.write_text(f'#!/bin/sh\nexec prlimit --nofile={limit}:{limit} -- "{BINARY}" "$@"\n')
        wrapper.chmod(0o755)
        h = make_host_root(tmp_path / "host", pki)
        h.write("opt/velmor/qel/config/manageapp/big.bin", b"x" * BIG_FILE)
        # In the sanitizer build the check of a dynamic type probes memory through a pipe; with
        # no descriptor left it cannot make one and reports a valid object as having an invalid
        # vptr (seen when a thread is started at the limit). That check cannot work here, so it
        # is suppressed (it is recoverable in that build) for the thread library's header in
        # this service; every other check stays on.
        suppressions = tmp_path / "ubsan.supp"
        suppressions.write_text("vptr:bits/std_thread.h\n")
        ubsan = os.environ.get("UBSAN_OPTIONS", "")
        env = {"UBSAN_OPTIONS": f"{ubsan}:suppressions={suppressions}" if ubsan
               else f"suppressions={suppressions}"}
        svc = Service(str(wrapper), h, args, env, tmp_path / "run")
        started.append(svc)
        return svc.wait_ready()

    yield start
    for svc in started:
        svc.stop()
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


class Sampler(threading.Thread):
    """The most descriptors the service holds while it runs."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.done = threading.Event()
        self.most = 0

    def run(self):
        while not self.done.is_set():
            try:
                self.most = max(self.most, open_descriptors(self.pid))
            except FileNotFoundError:  # one went as it was listed, or the service ended
                pass
            self.done.wait(0.01)

    def finish(self):
        self.done.set()
        self.join(10)
        return self.most


class Administrator(threading.Thread):
    """Calls ROUTE on a new connection every PROBE_EVERY seconds until told to stop; records
    each call's status and time."""

    def __init__(self, svc):
        super().__init__(daemon=True)
        self.svc = svc
        self.headers = bearer(svc.host_root)
        self.done = threading.Event()
        self.calls = []

    def run(self):
        while not self.done.is_set():
            start = time.monotonic()
            try:
                with self.svc.connect(timeout=30) as c:
                    status = ask(c, dict(self.headers, Connection="close"))
            except Exception as e:  # a refused or broken call is a failure to record
                status = repr(e)
            self.calls.append((status, time.monotonic() - start))
            self.done.wait(PROBE_EVERY)

    def finish(self):
        self.done.set()
        self.join(60)
        return self.calls


def never_reader(svc):
    """A client that asks for big.bin and reads nothing. It announces a small segment size, as
    a client on an Ethernet path does, and a small window: the kernel's buffers on both ends
    then take some tens of kilobytes of the file, not megabytes as over loopback otherwise."""
    raw = socket.socket()
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1400)
    raw.settimeout(30)
    raw.connect(("127.0.0.1", svc.port))
    c = svc.ssl_context.wrap_socket(raw, server_hostname="localhost")
    c.sendall(b"GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n")
    return c


def test_readers_that_never_read_leave_the_reserve_and_the_administrator_served(limited):
    """Six hundred clients of a 4 MiB file that read nothing, at an open-files limit of 1,024:
    each holds its connection and the file, and 480 of them would hold every descriptor. The
    service closes the stalest of them before a new connection or file would take a descriptor
    of the reserve, so an administrator's call on a new connection is answered within a second
    throughout, the service's descriptors never reach the limit, nothing fails for lack of
    descriptors, and once the clients have gone the descriptors are those before."""
    svc = limited(READERS_LIMIT, ["-readheadertimeout", "60", "-loglvl", "info"])
    pid = svc.proc.pid
    # What the service keeps open once it has served a file and a route.
    assert svc.get("/big.bin", timeout=60).content == b"x" * BIG_FILE
    with svc.connect(timeout=30) as c:
        assert ask(c, dict(bearer(svc.host_root), Connection="close")) == b"HTTP/1.1 200 OK"
    time.sleep(0.5)  # for the service to close the connections of these calls
    before = open_descriptors(pid)
    sampler = Sampler(pid)
    sampler.start()
    admin = Administrator(svc)
    admin.start()
    readers = []
    start = time.monotonic()
    try:
        for _ in range(NEVER_READERS):
            readers.append(never_reader(svc))
        # Every reply under way, stalled on its client, and the calls go on a while.
        time.sleep(2)
        elapsed = time.monotonic() - start
        calls = admin.finish()
        held = open_descriptors(pid)
    finally:
        admin.done.set()
        for c in readers:
            reset(c)
    wait_for("descriptors stayed open after their clients left",
             lambda: open_descriptors(pid) <= before)
    most = sampler.finish()
    stderr, log = svc.stderr_text(), svc.log_text()
    slowest = max(t for _, t in calls)
    print(f"{NEVER_READERS} clients that never read, in {elapsed:.1f} s, at a limit of "
          f"{READERS_LIMIT}: at most {most} descriptors open ({held} at the end, {before} before "
          f"and after); {len(calls)} administrator's calls, the slowest answered in "
          f"{slowest:.3f} s")
    assert [s for s, _ in calls] == [b"HTTP/1.1 200 OK"] * len(calls), calls[:5]
    assert slowest < ADMIN_WAIT, sorted(t for _, t in calls)[-5:]
    assert most <= READERS_LIMIT - RESERVE, most
    assert "too many open files" not in stderr.lower() + log.lower()
    # The stalest connections were closed to keep the reserve.
    assert "connections that made no progress" in stderr, stderr[-2000:]
    assert svc.proc.poll() is None
    assert svc.get("/big.bin", timeout=60).content == b"x" * BIG_FILE


def test_at_the_reserve_the_service_stops_accepting_and_recovers(limited):
    """Connections by the hundred that never begin their handshake, more than the limit: the
    service takes them until a new one would enter the reserve, closing the idle keep-alive
    connection first, and then pauses accepting with a growing wait, since a handshake under way
    is nothing it may close. A request for a file of the web tree that comes meanwhile finds no
    descriptor outside the reserve: it is answered 503 "Retry-After: 1" with the security
    headers, as the listener's other refusals are. Once the connections have gone, every
    descriptor is free again and new clients are served."""
    svc = limited(LIMIT, ["-readheadertimeout", "60", "-loglvl", "info"])
    pid = svc.proc.pid
    headers = bearer(svc.host_root)
    keep = svc.connect(timeout=20)
    assert ask(keep, headers) == b"HTTP/1.1 200 OK"
    # A connection whose request for the file has begun to come: nothing the service may close.
    late = svc.connect(timeout=20)
    late.sendall(b"GET /big.bin HTTP/1.1\r\nHost: localhost\r\n")
    before = open_descriptors(pid)
    sampler = Sampler(pid)
    sampler.start()
    flood = []
    try:
        # More than the service can take: the rest wait in the listen queue.
        for _ in range(LIMIT + 50):
            flood.append(socket.create_connection(("127.0.0.1", svc.port), timeout=20))
        # Nothing can be closed meanwhile: the second pause follows the first.
        wait_for("the service never paused accepting at the reserve, or never paused twice",
                 lambda: len(accept_pauses(svc.stderr_text())) >= 2)
        at_reserve = open_descriptors(pid)
        # The idle keep-alive connection went first.
        assert closed_by_peer(keep)
        assert svc.proc.poll() is None
        # The file's request ends now: no descriptor is free for the file.
        late.sendall(b"\r\n")
        refusal = reply_head(late)
        assert closed_by_peer(late)
    finally:
        keep.close()
        late.close()
        for c in flood:
            c.close()
    # Every connection the service took is closed again, none is left behind.
    wait_for("descriptors stayed open after their clients left",
             lambda: open_descriptors(pid) <= before - 1)
    most = sampler.finish()
    with svc.connect(timeout=20) as again:
        assert ask(again, headers) == b"HTTP/1.1 200 OK"
    assert svc.get("/").status_code == 200
    assert svc.post(ROUTE, headers=headers).status_code == 200
    stderr = svc.stderr_text()
    assert "panic" not in stderr
    assert "too many open files" not in stderr
    head, _, _ = refusal.partition(b"\r\n\r\n")
    status, *fields = head.decode().split("\r\n")
    fields = dict(f.split(": ", 1) for f in fields)
    assert status == "HTTP/1.1 503 Service Unavailable", refusal
    assert fields.get("Retry-After") == "1", fields
    assert fields.get("Connection") == "close", fields
    assert fields.get("Strict-Transport-Security", "").startswith("max-age="), fields
    assert fields.get("X-Frame-Options") == "SAMEORIGIN", fields
    print(f"{LIMIT + 50} connections at a limit of {LIMIT}: {at_reserve} descriptors open at the "
          f"reserve, at most {most}; the file's request answered {status!r}")
    assert LIMIT - RESERVE - 2 <= at_reserve and most <= LIMIT - RESERVE, (at_reserve, most)
    # Each pause waits twice the last one (1 s at most), or 5 ms after a connection was taken
    # or closed for the reserve.
    pauses = accept_pauses(stderr)
    assert pauses[0] in (5, 10), pauses
    for last, wait in zip(pauses, pauses[1:]):
        assert wait in (5, 10, min(2 * last, 1000)), pauses
