"""The black-box harness of tests/blackbox, shared by the load tests, and what they need
beside it: requests by the hundred from one asyncio loop, and the service's figures from
/proc/<pid>/status."""

import asyncio
import contextlib
import importlib.util
import resource
import ssl
import sys
import threading
import time
from pathlib import Path

# The black-box tests' helper modules (tokens.py) too.
sys.path.append(str(Path(__file__).resolve().parents[1] / "blackbox"))
_path = Path(__file__).resolve().parents[1] / "blackbox" / "conftest.py"
_spec = importlib.util.spec_from_file_location("blackbox_harness", _path)
harness = importlib.util.module_from_spec(_spec)
sys.modules["blackbox_harness"] = harness
_spec.loader.exec_module(harness)

pki = harness.pki
module_service = harness.module_service
pytest_collection_modifyitems = harness.pytest_collection_modifyitems


def raise_open_files(need):
    """Raises this process's soft open-files limit to need (at most the hard limit); the service
    inherits it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(need, hard), hard))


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
            if "VmRSS" not in f:  # the service has just ended
                return
            self.max_threads = max(self.max_threads, int(f["Threads"]))
            self.max_rss = max(self.max_rss, int(f["VmRSS"]))
            self.done.wait(0.02)

    def finish(self):
        self.done.set()
        self.join(5)
        return self.max_threads, int(status_fields(self.pid)["VmHWM"])


def reply_status(head):
    return int(head.split(b" ", 2)[1])


async def ask(svc, ctx, method, path, body=b"", headers=(), sent=None, handshakes=None,
              heads=None):
    """One request on a connection of its own: the reply's status, or the failure's name.
    sent, when given, is set once the request has gone out; handshakes, when given, is held
    while the connection is made; heads, a list, gets the reply's header block. A request whose
    task is cancelled closes its connection at once."""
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
        if heads is not None:
            heads.append(head)
        await reader.read()
        return reply_status(head)
    except (OSError, ssl.SSLError, asyncio.IncompleteReadError) as e:
        return type(e).__name__
    except asyncio.CancelledError:
        # The connection goes at once: an orderly TLS close waits for the service's answer.
        writer.transport.abort()
        raise
    finally:
        writer.close()


async def wait_until(what, check, seconds=REPLY_WAIT):
    deadline = time.monotonic() + seconds
    while not check():
        assert time.monotonic() < deadline, what
        await asyncio.sleep(0.05)
