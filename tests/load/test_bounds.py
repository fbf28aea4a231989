"""Bounded threads and memory under load, through the real service: a thousand slow route
requests at once, whose program takes seconds, and forty bodies of 1 MB at once. The figures
are read from /proc/<pid>/status of the service while the load runs.

The resident-size bound is checked in the optimised build only: the sanitizer build's
allocator keeps freed memory in quarantine (256 MiB by default) and adds shadow memory, so a
bound there would measure the sanitizer. Thread counts and answers are checked in both."""

import asyncio
import contextlib
import fcntl
import json
import ssl
import threading
import time

import pytest

from blackbox_harness import BINARY, Service, make_host_root
from conftest import raise_open_files

SLOW_REQUESTS = 1000
SLOTS = 256  # handlers that run at once
STATIC_PAGES = 20
# The slots' threads, one per CPU for the loops, and a few of the service's own: a machine of
# more than about thirty CPUs would need more.
MAX_THREADS = 300
MAX_RESIDENT_KIB = 256 * 1024
BODIES = 40
BODY_BYTES = 1_000_000
STATUS = "/api/v1/config/checkservicestatus"  # no token; runs "systemctl is-active"
CONFIGURE = "/api/v1/config/configureqel"  # behind the access-token check
# A guard against a lost reply, not a measure of speed: a loaded two-core machine is slow.
REPLY_WAIT = 600
# TLS handshakes under way at once. The service cuts a handshake that is not done within its
# handshake time-out (here its read time-out, 30 s), counted from when it takes the connection
# up: a thousand handshakes begun together all wait for the same two loaded cores, and the last
# of them overran it (the client, done already, saw its request reset). A few dozen keep each
# handshake short; the requests still all wait in the service at once.
HANDSHAKES_AT_ONCE = 32


def sanitized(pid):
    with open(f"/proc/{pid}/maps") as f:
        return "libasan" in f.read()


def status_fields(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()[0] if value.split() else ""
    return fields


class Sampler(threading.Thread):
    """The service's largest thread count and resident size (KiB) while it runs, and at the end
    its peak resident size since it started (which no sample can miss)."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.done = threading.Event()
        self.max_threads = 0
        self.max_rss = 0

    def run(self):
        while not self.done.is_set():
            f = status_fields(self.pid)
            self.max_threads = max(self.max_threads, int(f["Threads"]))
            self.max_rss = max(self.max_rss, int(f["VmRSS"]))
            self.done.wait(0.02)

    def finish(self):
        self.done.set()
        self.join(5)
        return self.max_threads, int(status_fields(self.pid)["VmHWM"])


@pytest.fixture(scope="module")
def svc(tmp_path_factory, pki):
    if not BINARY:
        pytest.skip("QEL_BINARY is not set")
    raise_open_files(2 * SLOW_REQUESTS + 256)
    base = tmp_path_factory.mktemp("bounds")
    h = make_host_root(base / "host", pki)
    # systemctl counts its calls, and answers "active" once it gets a shared lock on the gate:
    # while the test holds the gate, every call waits.
    bin_dir = base / "bin"
    bin_dir.mkdir()
    program = bin_dir / "systemctl"
    calls, gate = base / "calls", base / "gate"
    gate.write_text("")
    program.write_text(f'#!/bin/sh\necho "$*" >> "{calls}"\nexec 9< "{gate}"\nflock -s 9\n'
                       "echo active\n")
    program.chmod(0o755)
    # The handshake must end within the shortest of the read-header, read (30 s) and write
    # time-outs: the default read-header time-out of 2 s is too short for a loaded machine.
    s = Service(BINARY, h, ["-loglvl", "error", "-readheadertimeout", "300"],
                {"PATH": f"{bin_dir}:/usr/bin:/bin"}, base / "run")
    s.wait_ready()
    s.calls, s.gate = calls, gate
    yield s
    s.stop()


def calls_so_far(svc):
    return len(svc.calls.read_text().splitlines()) if svc.calls.exists() else 0


def reply_status(head):
    return int(head.split(b" ", 2)[1])


async def ask(svc, ctx, method, path, body=b"", headers=(), sent=None, handshakes=None):
    """One request on a connection of its own: the reply's status, or the failure's name.
    sent, when given, is set once the request has gone out; handshakes, when given, is held
    while the connection is made."""
    try:
        async with handshakes or contextlib.nullcontext():
            reader, writer = await asyncio.open_connection("127.0.0.1", svc.port, ssl=ctx,
                                                           server_hostname="localhost")
    except (OSError, ssl.SSLError) as e:
        return type(e).__name__
    try:
        writer.write(f"{method} {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                     f"Content-Length: {len(body)}\r\n".encode() +
                     b"".join(h.encode() + b"\r\n" for h in headers) + b"\r\n" + body)
        await writer.drain()
        if sent:
            sent.set()
        head = await reader.readuntil(b"\r\n\r\n")
        await reader.read()
        return reply_status(head)
    except (OSError, ssl.SSLError, asyncio.IncompleteReadError) as e:
        return type(e).__name__
    finally:
        writer.close()


async def wait_until(what, check, seconds=REPLY_WAIT):
    deadline = time.monotonic() + seconds
    while not check():
        assert time.monotonic() < deadline, what
        await asyncio.sleep(0.05)


def test_a_thousand_slow_requests_are_all_answered_within_the_bounds(svc):
    """While the route's program is held, as many handlers run as there are slots and the rest
    wait holding no thread; the static tree is served meanwhile; once the program goes on,
    every request is answered."""
    ctx = svc.ssl_context
    body = json.dumps({"service": "pyx-qel-auth.service"}).encode()
    sampler = Sampler(svc.proc.pid)
    sampler.start()

    async def load():
        with open(svc.gate) as gate:
            fcntl.flock(gate, fcntl.LOCK_EX)
            sent = [asyncio.Event() for _ in range(SLOW_REQUESTS)]
            handshakes = asyncio.Semaphore(HANDSHAKES_AT_ONCE)
            slow = [asyncio.create_task(ask(svc, ctx, "POST", STATUS, body, sent=e,
                                            handshakes=handshakes))
                    for e in sent]
            # A request that failed before it went out ends the wait too, and shows below.
            await wait_until("every request sent",
                             lambda: all(e.is_set() or t.done() for e, t in zip(sent, slow)))
            await wait_until(f"{SLOTS} programs started", lambda: calls_so_far(svc) >= SLOTS)
            static = [await ask(svc, ctx, "GET", "/") for _ in range(STATIC_PAGES)]
            held = calls_so_far(svc)
            fcntl.flock(gate, fcntl.LOCK_UN)
        return await asyncio.gather(*slow), static, held

    start = time.monotonic()
    slow, static, held = asyncio.run(asyncio.wait_for(load(), REPLY_WAIT))
    elapsed = time.monotonic() - start
    max_threads, peak_kib = sampler.finish()

    assert static == [200] * STATIC_PAGES
    assert held == SLOTS
    assert slow == [200] * SLOW_REQUESTS, {s: slow.count(s) for s in set(slow)}
    assert calls_so_far(svc) == SLOW_REQUESTS
    assert max_threads <= MAX_THREADS, max_threads
    if not sanitized(svc.proc.pid):
        assert peak_kib <= MAX_RESIDENT_KIB, peak_kib
    print(f"{SLOW_REQUESTS} slow requests in {elapsed:.1f} s; at most {max_threads} threads; "
          f"resident size at most {sampler.max_rss / 1024:.1f} MiB")


@pytest.mark.parametrize("kind", ["refused token", "decoded", "static"])
def test_forty_bodies_of_1_mb_at_once_within_the_bounds(svc, pki, kind):
    ctx = svc.ssl_context
    if kind == "refused token":
        method, path, body = "POST", CONFIGURE, json.dumps({"zk_uri": "z" * BODY_BYTES})
    elif kind == "decoded":
        method, path, body = "POST", STATUS, json.dumps({"service": "s" * BODY_BYTES})
    else:
        method, path, body = "POST", "/no-such-page", "x" * BODY_BYTES
    expected = {"refused token": 401, "decoded": 400, "static": 200}[kind]
    sampler = Sampler(svc.proc.pid)
    sampler.start()

    async def load():
        return await asyncio.gather(*(ask(svc, ctx, method, path, body.encode())
                                      for _ in range(BODIES)))

    statuses = asyncio.run(asyncio.wait_for(load(), REPLY_WAIT))
    max_threads, peak_kib = sampler.finish()
    assert statuses == [expected] * BODIES, statuses
    assert max_threads <= MAX_THREADS, max_threads
    if not sanitized(svc.proc.pid):
        assert peak_kib <= MAX_RESIDENT_KIB, peak_kib
    print(f"{BODIES} bodies of {BODY_BYTES} bytes ({kind}): at most {max_threads} threads; "
          f"resident size at most {sampler.max_rss / 1024:.1f} MiB")
