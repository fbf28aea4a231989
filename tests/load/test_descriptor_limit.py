"""Connections opened until the service has no descriptor left: it goes on answering a client
that was already connected, retries accepting after a growing wait, leaks no descriptor, and
takes new clients again once the others have gone. The service runs with a small open-files
limit so that the limit is quick to reach; everything talks to loopback only."""

import os
import re
import resource
import socket
import sys
import time
from pathlib import Path

import pytest

from blackbox_harness import BINARY, Service, make_host_root

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "blackbox"))
from tokens import bearer  # noqa: E402

LIMIT = 300  # the service's open-files limit, soft and hard
ROUTE = "/api/v1/config/createservercerts"  # answers without opening a file


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def accept_retries(stderr):
    """The waits, in ms, of the service's retries of a failed accept, in order."""
    return [int(ms) for ms in re.findall(
        r"http: Accept error: accept: too many open files; retrying in (\d+)ms\n", stderr)]


def wait_for(what, check, seconds=30):
    deadline = time.monotonic() + seconds
    while not check():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


def ask(conn, headers):
    """One keep-alive request for ROUTE on conn; the reply's status line."""
    conn.sendall((f"POST {ROUTE} HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n" +
                  "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n").encode())
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = conn.recv(65536)
        assert chunk, reply
        reply += chunk
    return reply.split(b"\r\n", 1)[0]


@pytest.fixture
def limited(tmp_path, pki):
    if not BINARY:
        pytest.skip("QEL_BINARY is not set")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < LIMIT + 200:
        pytest.skip(f"this process may open only {hard} files")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # The service starts under prlimit, which leaves it the same process.
    wrapper = tmp_path / "limited.sh"
    wrapper.write_text(f'#!/bin/sh\nexec prlimit --nofile={LIMIT}:{LIMIT} -- "{BINARY}" "$@"\n')
    wrapper.chmod(0o755)
    h = make_host_root(tmp_path / "host", pki)
    # In the sanitizer build the check of a dynamic type probes memory through a pipe; with no
    # descriptor left it cannot make one and reports a valid object as having an invalid vptr
    # (seen when a thread is started at the limit). That check cannot work here, so it is
    # suppressed (it is recoverable in that build) for the thread library's header in this
    # service; every other check stays on.
    suppressions = tmp_path / "ubsan.supp"
    suppressions.write_text("vptr:bits/std_thread.h\n")
    ubsan = os.environ.get("UBSAN_OPTIONS", "")
    env = {"UBSAN_OPTIONS": f"{ubsan}:suppressions={suppressions}" if ubsan
           else f"suppressions={suppressions}"}
    # The handshake time-out follows the header one: long enough for the test to look around.
    svc = Service(str(wrapper), h, ["-readheadertimeout", "60", "-loglvl", "info"], env,
                  tmp_path / "run")
    svc.wait_ready()
    yield svc
    svc.stop()
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_at_the_descriptor_limit_the_service_keeps_serving_and_recovers(limited):
    svc = limited
    pid = svc.proc.pid
    headers = bearer(svc.host_root)
    with svc.connect(timeout=20) as keep:
        assert ask(keep, headers) == b"HTTP/1.1 200 OK"
        before = open_descriptors(pid)
        flood = []
        try:
            # More than the service can take: the rest wait in the listen queue.
            for _ in range(LIMIT + 50):
                flood.append(socket.create_connection(("127.0.0.1", svc.port), timeout=20))
            # Nothing frees a descriptor meanwhile: the second retry follows the first.
            wait_for("the service never ran out of descriptors, or never retried twice",
                     lambda: len(accept_retries(svc.stderr_text())) >= 2)
            assert open_descriptors(pid) >= LIMIT - 2
            for _ in range(3):
                assert ask(keep, headers) == b"HTTP/1.1 200 OK"
            assert svc.proc.poll() is None
        finally:
            for c in flood:
                c.close()
        # Every connection the service took is closed again, none is left behind.
        wait_for("descriptors stayed open after their clients left",
                 lambda: open_descriptors(pid) <= before)
        assert ask(keep, headers) == b"HTTP/1.1 200 OK"
    assert svc.get("/").status_code == 200
    assert svc.post(ROUTE, headers=headers).status_code == 200
    assert "panic" not in svc.stderr_text()
    # Each retry waits 5 ms after an accept that succeeded, else twice the last wait (1 s at
    # most).
    retries = accept_retries(svc.stderr_text())
    assert retries[:2] == [5, 10], retries
    for last, wait in zip(retries, retries[1:]):
        assert wait in (5, min(2 * last, 1000)), retries
