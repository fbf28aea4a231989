"""The routes without a token under load, through the real service: health calls by the hundred
waiting for one slow run of the health tool, and logins by the hundred to a directory that takes
the connection and never answers, keep no administrator waiting; the logins hold at most their
part of the slots without a token, so the other routes without a token are served meanwhile;
the logins whose clients have gone give their slots up at once; a request that has waited too
long for a slot is refused.

The health tool holds its run while the test holds its gate; the directory is
tests/fixtures/ldap_stall.py. The installation is not configured yet (no key file, no store), so
a login may name any directory."""

import asyncio
import fcntl
import json
import subprocess
import time

import pytest

from blackbox_harness import SOURCE_DIR, tcp_sockets
from conftest import (HANDSHAKES_AT_ONCE, REPLY_WAIT, Sampler, ask, raise_open_files,
                      wait_until)
from tokens import bearer

HEALTH_CALLS = 300
LOGINS = 300
CAPPED_SLOTS = 64  # the slots that the routes without a token hold together
LOGIN_SLOTS = 32  # of them, the most that logins hold together
LOGINS_PAST_THEIR_PART = 80  # logins at once, more than their part of the slots
# The directory time-out of the services whose logins end by it, in place of the real 60 s.
DIRECTORY_TIMEOUT_MS = 3000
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


def started(m, slot_wait_ms, env=None):
    """The service of the ModuleService m (conftest.py), whose wait for a handler slot is
    slot_wait_ms, with the environment env besides."""
    raise_open_files(2 * (HEALTH_CALLS + LOGINS) + 256)
    h = m.host
    gate, runs = m.base / "gate", m.base / "runs"
    gate.write_text("")
    # The tool notes each run and writes its report once it gets a shared lock on the gate.
    h.write(TOOL, f'#!/bin/sh\necho "$1" >> "{runs}"\nexec 9< "{gate}"\nflock -s 9\n'
                  f"echo '{{\"healthy\":true}}' > \"{h.path(REPORT)}\"\n", mode=0o755)
    # The handshakes of hundreds of connections must end within the read-header time-out.
    s = m.start(["-loglvl", "error", "-readheadertimeout", "300"],
                dict(env or {}, QEL_SLOT_WAIT_MS=str(slot_wait_ms)))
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


@pytest.fixture(scope="module")
def timed_out(module_service):
    """A service whose logins end by a directory time-out of DIRECTORY_TIMEOUT_MS, with a
    configuration status file to read."""
    m = module_service("timed_out")
    m.host.write("etc/opt/velmor/qel/configurationStatus.json",
                 '{"qelConfigSuccess":true,"configType":"fresh"}')
    return started(m, 99999, {"QEL_DIRECTORY_TIMEOUT_MS": str(DIRECTORY_TIMEOUT_MS)})


def login_body(svc, directory):
    return json.dumps({"ldap_host": directory.address,
                       "qelcacert": str(svc.host_root.pki / "ca.crt"),
                       "ldap_admin_dn": "uid=someone,dc=example,dc=org",
                       "ldap_pass": "Some-pw-1"}).encode()


def connections_to(pid, port):
    """The established TCP connections of process pid to the loopback port."""
    return sum(1 for fields in tcp_sockets(pid)
               if fields[3] == "01" and int(fields[2].rsplit(":", 1)[1], 16) == port)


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
            await wait_until("the logins' part of the slots taken",
                             lambda: connections_to(pid, directory.port) == LOGIN_SLOTS)
            await wait_until("the health tool's run", lambda: runs_so_far(svc) == 1)
            admin = await timed(ask(svc, ctx, "POST", NOOP, headers=token_fields(svc)))
            # A call without a token finds a slot beside the logins' part.
            status = await timed(ask(svc, ctx, "POST", STATUS))
            # Each login ends once its client has gone, and gives its slot up.
            for t in logins:
                t.cancel()
            logins_left = await asyncio.gather(*logins, return_exceptions=True)
            await wait_until("the logins' directory connections closed",
                             lambda: connections_to(pid, directory.port) == 0, 30)
            fcntl.flock(gate, fcntl.LOCK_UN)
        return admin, status, logins_left, await asyncio.gather(*health)

    admin, status, logins_left, health = asyncio.run(asyncio.wait_for(load(), REPLY_WAIT))
    max_threads, _ = sampler.finish()
    print(f"{HEALTH_CALLS} health calls and {LOGINS} logins waiting: the administrator's call "
          f"answered in {admin[1]:.3f} s, the status call in {status[1]:.3f} s, at most "
          f"{max_threads} threads")
    assert admin[0] == 200 and admin[1] < ADMIN_WAIT, admin
    assert status[0] == 500 and status[1] < ADMIN_WAIT, status  # no status file yet: read, refused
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
                  for _ in range(LOGIN_SLOTS)]
        await wait_until("the logins' part of the slots taken",
                         lambda: connections_to(svc.proc.pid, directory.port) == LOGIN_SLOTS)
        heads = []
        # One login more waits for a slot of the logins' part.
        late = asyncio.create_task(timed(ask(svc, ctx, "POST", LOGIN, login, heads=heads)))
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
    # Once the logins have gone, a login is served again: its directory answers nothing, and it
    # waits for it until its client goes.
    deadline = time.monotonic() + 30
    while connections_to(svc.proc.pid, directory.port) and time.monotonic() < deadline:
        time.sleep(0.05)

    async def again():
        t = asyncio.create_task(ask(svc, ctx, "POST", LOGIN, login))
        await wait_until("the login's directory connection",
                         lambda: connections_to(svc.proc.pid, directory.port) == 1, 30)
        t.cancel()
        await asyncio.gather(t, return_exceptions=True)

    asyncio.run(asyncio.wait_for(again(), REPLY_WAIT))


def logins_until_their_time_out(svc, directory, count):
    """count logins at once to the silent directory, each until the directory time-out ends it:
    their statuses and times; the most directory connections at once; and the status and health
    calls made once the logins' part of the slots is taken, each with its time."""
    ctx = svc.ssl_context
    pid = svc.proc.pid
    login = login_body(svc, directory)
    most = [0]

    def connections():
        n = connections_to(pid, directory.port)
        most[0] = max(most[0], n)
        return n

    async def load():
        handshakes = asyncio.Semaphore(HANDSHAKES_AT_ONCE)
        sent = [asyncio.Event() for _ in range(count)]
        logins = [asyncio.create_task(timed(ask(svc, ctx, "POST", LOGIN, login, sent=e,
                                                handshakes=handshakes)))
                  for e in sent]
        # Every login has gone out, and as many as may run have reached the directory.
        await wait_until("the logins sent", lambda: all(e.is_set() for e in sent), 60)
        await wait_until("the logins' directory connections",
                         lambda: connections() >= min(count, LOGIN_SLOTS), 60)
        await asyncio.sleep(0.2)
        others = [await timed(ask(svc, ctx, "POST", path)) for path in (STATUS, HEALTH)]
        while not all(t.done() for t in logins):
            connections()
            await asyncio.sleep(0.05)
        return [t.result() for t in logins], others

    logins, others = asyncio.run(asyncio.wait_for(load(), REPLY_WAIT))
    return logins, most[0], others


def test_logins_past_their_part_leave_the_other_routes_without_a_token_a_slot(timed_out,
                                                                            directory):
    """Eighty logins to a directory that never answers hold their part of the slots, 32, and
    the rest of them wait: the status and health calls are answered at once meanwhile. Every
    login ends by the directory time-out, 32 at a time."""
    logins, most, others = logins_until_their_time_out(timed_out, directory,
                                                       LOGINS_PAST_THEIR_PART)
    print(f"{LOGINS_PAST_THEIR_PART} logins: at most {most} directory connections; status and "
          f"health answered in {others[0][1]:.3f} s and {others[1][1]:.3f} s")
    assert others[0][0] == 200 and others[0][1] < ADMIN_WAIT, others
    assert others[1][0] == 200 and others[1][1] < ADMIN_WAIT, others
    assert most == LOGIN_SLOTS
    assert [status for status, _ in logins] == [500] * LOGINS_PAST_THEIR_PART
    # The first 32 waited for the time-out, the last ones for two more behind them.
    took = sorted(t for _, t in logins)
    assert took[0] >= DIRECTORY_TIMEOUT_MS / 1000, took[:3]
    assert took[-1] >= 3 * DIRECTORY_TIMEOUT_MS / 1000, took[-3:]


def test_logins_within_their_part_all_wait_their_time_out_at_once(timed_out, directory):
    """The control: 32 logins run at once, each waiting for the directory until its time-out,
    as before."""
    logins, most, others = logins_until_their_time_out(timed_out, directory, LOGIN_SLOTS)
    assert most == LOGIN_SLOTS
    assert [status for status, _ in logins] == [500] * LOGIN_SLOTS
    took = sorted(t for _, t in logins)
    assert took[0] >= DIRECTORY_TIMEOUT_MS / 1000, took[:3]
    # None waited for a slot, which would have been a time-out more.
    assert took[-1] < 2 * DIRECTORY_TIMEOUT_MS / 1000, took[-3:]
    assert [status for status, _ in others] == [200, 200], others
