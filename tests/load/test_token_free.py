"""The routes without a token under load, through the real service: health calls by the hundred
waiting for one slow run of the health tool, and logins by the hundred to a directory that takes
the connection and never answers, keep no administrator waiting; the logins whose clients have
gone give their slots up at once; a request that has waited too long for a slot is refused.

The health tool holds its run while the test holds its gate; the directory is
tests/fixtures/ldap_stall.py. The installation is not configured yet (no key file, no store), so
a login may name any directory."""

import asyncio
import fcntl
import json
import subprocess
import time

import pytest

from blackbox_harness import SOURCE_DIR, socket_inodes
from conftest import (HANDSHAKES_AT_ONCE, REPLY_WAIT, Sampler, ask, raise_open_files,
                      wait_until)
from tokens import bearer

HEALTH_CALLS = 300
LOGINS = 300
CAPPED_SLOTS = 64  # the slots that the routes without a token hold together
# An administrator's call is answered within this, however many calls without a token wait.
ADMIN_WAIT = 1.0
# The loops' threads, the logins' (one each for the slots they hold), the health tool's run and
# a few of the service's own; none for a call that waits.
MAX_THREADS = CAPPED_SLOTS + 40
SLOT_WAIT_MS = 1500  # the shortened wait for a slot of the service that tests it
HEALTH = "/api/v1/config/healthcheck"
LOGIN = "/api/v1/config/validateldapcreds"
STATUS = "/api/v1/config/qelconfigstatus"  # no token; reads a file
NOOP = "/api/v1/config/createservercerts"  # access token; answers at once
TOOL = "opt/velmor/qel/bin/qelhealth"
REPORT = "etc/opt/velmor/qel/health.json"
LDAP_STALL = str(SOURCE_DIR / "tests/fixtures/ldap_stall.py")


class Directory:
    """tests/fixtures/ldap_stall.py in mode "silent": the TLS handshake, then nothing."""

    def __init__(self, pki):
        self.proc = subprocess.Popen(["/usr/bin/python3", LDAP_STALL, str(pki), "silent"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        self.address = f"127.0.0.1:{self.port}"

    def stop(self):
        self.proc.stdin.close()
        self.proc.terminate()
        self.proc.wait(10)


def started(m, slot_wait_ms):
    """The service of the ModuleService m (conftest.py), whose wait for a handler slot is
    slot_wait_ms."""
    raise_open_files(2 * (HEALTH_CALLS + LOGINS) + 256)
    h = m.host
    gate, runs = m.base / "gate", m.base / "runs"
    gate.write_text("")
    # The tool notes each run and writes its report once it gets a shared lock on the gate.
    h.write(TOOL, f'#!/bin/sh\necho "$1" >> "{runs}"\nexec 9< "{gate}"\nflock -s 9\n'
                  f"echo '{{\"healthy\":true}}' > \"{h.path(REPORT)}\"\n", mode=0o755)
    # The handshakes of hundreds of connections must end within the read-header time-out.
    s = m.start(["-loglvl", "error", "-readheadertimeout", "300"],
                {"QEL_SLOT_WAIT_MS": str(slot_wait_ms)})
    s.gate, s.runs = gate, runs
    return s


@pytest.fixture(scope="module")
def directory(pki):
    d = Directory(pki)
    yield d
    d.stop()


@pytest.fixture(scope="module")
def svc(module_service):
    # The logins that wait for a slot wait until the test ends them, which on a loaded machine
    # can be later than the 30 s after which the service refuses a waiting request.
    return started(module_service("token_free"), 99999)


@pytest.fixture(scope="module")
def short_wait(module_service):
    return started(module_service("short_wait"), SLOT_WAIT_MS)


def login_body(svc, directory):
    return json.dumps({"ldap_host": directory.address,
                       "qelcacert": str(svc.host_root.pki / "ca.crt"),
                       "ldap_admin_dn": "uid=someone,dc=example,dc=org",
                       "ldap_pass": "Some-pw-1"}).encode()


def connections_to(pid, port):
    """The established TCP connections of process pid to the loopback port."""
    inodes = socket_inodes(pid)
    n = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for fields in map(str.split, f.read().splitlines()[1:]):
                if fields[9] in inodes and fields[3] == "01" and \
                        int(fields[2].rsplit(":", 1)[1], 16) == port:
                    n += 1
    return n


def runs_so_far(svc):
    return len(svc.runs.read_text().splitlines()) if svc.runs.exists() else 0


def token_fields(svc):
    return [f"{k}: {v}" for k, v in bearer(svc.host_root).items()]


async def timed(request):
    start = time.monotonic()
    status = await request
    return status, time.monotonic() - start


def test_an_administrator_is_served_while_hundreds_of_calls_without_a_token_wait(svc,
                                                                                 directory):
    ctx = svc.ssl_context
    pid = svc.proc.pid
    login = login_body(svc, directory)
    sampler = Sampler(pid)
    sampler.start()

    async def load():
        with open(svc.gate) as gate:
            fcntl.flock(gate, fcntl.LOCK_EX)
            handshakes = asyncio.Semaphore(HANDSHAKES_AT_ONCE)
            sent = [asyncio.Event() for _ in range(HEALTH_CALLS + LOGINS)]
            health = [asyncio.create_task(ask(svc, ctx, "POST", HEALTH, sent=e,
                                              handshakes=handshakes))
                      for e in sent[:HEALTH_CALLS]]
            logins = [asyncio.create_task(ask(svc, ctx, "POST", LOGIN, login, sent=e,
                                              handshakes=handshakes))
                      for e in sent[HEALTH_CALLS:]]
            await wait_until("every call sent",
                             lambda: all(e.is_set() or t.done()
                                         for e, t in zip(sent, health + logins)))
            await wait_until("the slots of the calls without a token taken",
                             lambda: connections_to(pid, directory.port) == CAPPED_SLOTS)
            await wait_until("the health tool's run", lambda: runs_so_far(svc) == 1)
            admin = await timed(ask(svc, ctx, "POST", NOOP, headers=token_fields(svc)))
            # A call without a token waits behind the logins now ...
            status = asyncio.create_task(timed(ask(svc, ctx, "POST", STATUS)))
            await asyncio.sleep(ADMIN_WAIT)
            waited = not status.done()
            # ... until their clients go: each login ends once its client has gone, and gives
            # its slot up.
            for t in logins:
                t.cancel()
            logins_left = await asyncio.gather(*logins, return_exceptions=True)
            await wait_until("the logins' directory connections closed",
                             lambda: connections_to(pid, directory.port) == 0, 30)
            status = await status
            fcntl.flock(gate, fcntl.LOCK_UN)
        return admin, waited, status, logins_left, await asyncio.gather(*health)

    admin, waited, status, logins_left, health = asyncio.run(asyncio.wait_for(load(), REPLY_WAIT))
    max_threads, _ = sampler.finish()
    print(f"{HEALTH_CALLS} health calls and {LOGINS} logins waiting: the administrator's call "
          f"answered in {admin[1]:.3f} s, at most {max_threads} threads")
    assert admin[0] == 200 and admin[1] < ADMIN_WAIT, admin
    assert waited
    assert status[0] == 500, status  # no status file yet
    assert all(isinstance(r, asyncio.CancelledError) for r in logins_left)
    assert health == [200] * HEALTH_CALLS
    # The run under way when the calls came, and the one that answered every call that waited
    # for it.
    assert runs_so_far(svc) == 2
    assert max_threads <= MAX_THREADS, max_threads


def test_a_request_that_waits_too_long_for_a_slot_is_refused(short_wait, directory):
    svc = short_wait
    ctx = svc.ssl_context
    login = login_body(svc, directory)

    async def load():
        handshakes = asyncio.Semaphore(HANDSHAKES_AT_ONCE)
        logins = [asyncio.create_task(ask(svc, ctx, "POST", LOGIN, login, handshakes=handshakes))
                  for _ in range(CAPPED_SLOTS)]
        await wait_until("the slots of the calls without a token taken",
                         lambda: connections_to(svc.proc.pid, directory.port) == CAPPED_SLOTS)
        heads = []
        late = asyncio.create_task(timed(ask(svc, ctx, "POST", STATUS, heads=heads)))
        admin = await ask(svc, ctx, "POST", NOOP, headers=token_fields(svc))
        late = await late
        for t in logins:
            t.cancel()
        await asyncio.gather(*logins, return_exceptions=True)
        return admin, late, heads

    admin, late, heads = asyncio.run(asyncio.wait_for(load(), REPLY_WAIT))
    assert admin == 200
    assert late[0] == 503 and late[1] >= SLOT_WAIT_MS / 1000, late
    assert b"\r\nRetry-After: 1\r\n" in heads[0], heads
    # Once the logins have gone, a call without a token is served again.
    deadline = time.monotonic() + 30
    while connections_to(svc.proc.pid, directory.port) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert svc.post(STATUS, timeout=30).status_code == 500  # no status file: read, refused
