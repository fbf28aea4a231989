"""Bounded threads and memory under load, through the real service: a thousand slow route
requests at once, whose program takes seconds; the routes without a token, which hold a few of
the slots, with more requests waiting behind them than may wait; and forty bodies of 1 MB at
once. The figures are read from /proc/<pid>/status of the service while the load runs.

The resident-size bound is checked in the optimised build only: the sanitizer build's
allocator keeps freed memory in quarantine (256 MiB by default) and adds shadow memory, so a
bound there would measure the sanitizer. Thread counts and answers are checked in both."""

import asyncio
import fcntl
import json
import time

import pytest

from conftest import (HANDSHAKES_AT_ONCE, REPLY_WAIT, Sampler, ask, raise_open_files,
                      sanitized, wait_until)
from tokens import bearer

SLOW_REQUESTS = 1000
SLOTS = 256  # handlers that run at once
CAPPED_SLOTS = 64  # of them, those that the routes without a token hold together
MAX_WAITING = 1024  # requests that wait for a slot
MAX_WAITING_BYTES = 64 << 20  # what the waiting requests hold together
PAST_THE_BOUND = 1100  # requests that come while the routes without a token hold their slots
SLOT_WAIT_MS = 99999  # the service's wait for a slot, longer than any of these tests
STATIC_PAGES = 20
# The slots' threads, one per CPU for the loops, and a few of the service's own: a machine of
# more than about thirty CPUs would need more.
MAX_THREADS = 300
MAX_RESIDENT_KIB = 256 * 1024
BODIES = 40
BODY_BYTES = 1_000_000
STATUS = "/api/v1/config/checkservicestatus"  # no token; runs "systemctl is-active"
RESTART = "/api/v1/config/restartservice"  # access token; runs "systemctl restart"
CONFIGURE = "/api/v1/config/configureqel"  # behind the access-token check
NOOP = "/api/v1/config/createservercerts"  # access token; answers at once
HSTS = "max-age=31536000; includeSubDomains; preload"
@pytest.fixture(scope="module")
def svc(module_service):
    raise_open_files(2 * SLOW_REQUESTS + 256)
    m = module_service("bounds")
    base = m.base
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
    # Requests wait for a slot until the test lets the program go on, which on a loaded machine
    # can be later than the 30 s after which the service refuses a waiting request.
    s = m.start(["-loglvl", "error", "-readheadertimeout", "300"],
                {"PATH": f"{bin_dir}:/usr/bin:/bin", "QEL_SLOT_WAIT_MS": str(SLOT_WAIT_MS)})
    s.calls, s.gate = calls, gate
    return s


def calls_so_far(svc):
    return len(svc.calls.read_text().splitlines()) if svc.calls.exists() else 0


def token_fields(svc):
    return [f"{k}: {v}" for k, v in bearer(svc.host_root).items()]


def test_a_thousand_slow_requests_are_all_answered_within_the_bounds(svc):
    """While the route's program is held, as many handlers run as there are slots and the rest
    wait holding no thread; the static tree is served meanwhile; once the program goes on,
    every request is answered."""
    ctx = svc.ssl_context
    body = json.dumps({"service": "pyx-qel-auth.service", "action": "restart"}).encode()
    token = token_fields(svc)
    sampler = Sampler(svc.proc.pid)
    sampler.start()

    async def load():
        with open(svc.gate) as gate:
            fcntl.flock(gate, fcntl.LOCK_EX)
            sent = [asyncio.Event() for _ in range(SLOW_REQUESTS)]
            handshakes = asyncio.Semaphore(HANDSHAKES_AT_ONCE)
            slow = [asyncio.create_task(ask(svc, ctx, "POST", RESTART, body, token, sent=e,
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


def refusal_of_the_listener(head):
    """Whether the header block is the listener's own 503: "Retry-After: 1" and the security
    headers."""
    return (head.startswith(b"HTTP/1.1 503 Service Unavailable\r\n") and
            b"\r\nRetry-After: 1\r\n" in head and
            f"\r\nStrict-Transport-Security: {HSTS}\r\n".encode() in head and
            b"\r\nX-Frame-Options: SAMEORIGIN\r\n" in head)


@pytest.mark.parametrize("bound", ["count", "bytes"])
def test_requests_past_the_waiting_bounds_are_refused_at_once(svc, bound):
    """While the routes without a token hold their slots, the requests behind them wait up to
    the bound of their number, or of the bytes they hold: those past it are answered 503 by the
    listener at once. A token route is served meanwhile, and once the program goes on every
    request that waited is answered."""
    ctx = svc.ssl_context
    body = json.dumps({"service": "pyx-qel-auth.service"}).encode()
    if bound == "count":
        count, big, waiting = PAST_THE_BOUND, body, MAX_WAITING
    else:
        # Bodies of a little less than 1 MiB each, so that 64 of them (with their header
        # fields) fit in the bound and a 65th does not; the service name is refused unrun.
        count = 100
        big = json.dumps({"service": "s" * ((1 << 20) - 1000 - 15)}).encode()
        waiting = MAX_WAITING_BYTES // (1 << 20)
    sampler = Sampler(svc.proc.pid)
    sampler.start()

    async def load():
        with open(svc.gate) as gate:
            fcntl.flock(gate, fcntl.LOCK_EX)
            before = calls_so_far(svc)
            handshakes = asyncio.Semaphore(HANDSHAKES_AT_ONCE)
            holders = [asyncio.create_task(ask(svc, ctx, "POST", STATUS, body,
                                               handshakes=handshakes))
                       for _ in range(CAPPED_SLOTS)]
            await wait_until(f"{CAPPED_SLOTS} programs started",
                             lambda: calls_so_far(svc) - before >= CAPPED_SLOTS)
            heads = []
            queued = [asyncio.create_task(ask(svc, ctx, "POST", STATUS, big,
                                              handshakes=handshakes, heads=heads))
                      for _ in range(count)]
            await wait_until("the requests past the bound refused",
                             lambda: sum(t.done() for t in queued) >= count - waiting)
            # The token routes find their slots.
            token_route = await ask(svc, ctx, "POST", NOOP, headers=token_fields(svc))
            # No more are answered while the program waits: those left all wait for a slot.
            await asyncio.sleep(0.5)
            refused = [t.result() for t in queued if t.done()]
            refused_heads = list(heads)
            held = calls_so_far(svc) - before
            fcntl.flock(gate, fcntl.LOCK_UN)
        return await asyncio.gather(*holders), await asyncio.gather(*queued), token_route, \
            refused, refused_heads, held

    start = time.monotonic()
    holders, queued, token_route, refused, refused_heads, held = asyncio.run(
        asyncio.wait_for(load(), REPLY_WAIT))
    elapsed = time.monotonic() - start
    max_threads, peak_kib = sampler.finish()

    assert held == CAPPED_SLOTS
    assert token_route == 200
    assert refused == [503] * (count - waiting), {s: refused.count(s) for s in set(refused)}
    assert all(map(refusal_of_the_listener, refused_heads)), refused_heads[:1]
    assert holders == [200] * CAPPED_SLOTS
    answered = 200 if bound == "count" else 400  # the long service name
    assert sorted(queued, key=str) == sorted([answered] * waiting + refused, key=str)
    assert max_threads <= MAX_THREADS, max_threads
    if not sanitized(svc.proc.pid):
        assert peak_kib <= MAX_RESIDENT_KIB, peak_kib
    print(f"{count} requests behind the slots ({bound}): {waiting} waited, {len(refused)} "
          f"refused, in {elapsed:.1f} s; at most {max_threads} threads; resident size at most "
          f"{sampler.max_rss / 1024:.1f} MiB")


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
