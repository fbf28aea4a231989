"""Hostile connections against the real service: slow headers by the thousand, resets at every
stage, and clients that ask for a large file and never read it, whose replies end once they have
taken nothing for the stall time-out while a slow reader gets its file whole. Each test is
bounded in time and connection count, and talks only to loopback."""

import selectors
import socket
import ssl
import struct
import threading
import time

import pytest

from blackbox_harness import socket_inodes
from conftest import raise_open_files, sanitized, status_fields

TRICKLERS = 1000
# Seconds, the service's -readheadertimeout: the handshake of every connection, the good
# clients' too, must finish within it, so it is long enough for a loaded machine.
HEADER_TIMEOUT = 10
BIG_FILE = 4 << 20
RESET_ROUNDS = 100
NON_READERS = 300
# The service's resident size while the non-readers wait, and how far above its size before
# them it may stay once they have gone.
MAX_RESIDENT_KIB = 128 * 1024
LEFT_BEHIND_KIB = 16 * 1024
# Seconds for the service to close the connections that the non-readers reset.
CLOSE_WAIT = 30
# The stall time-out of the service of the slow readers (the real one is 60 s), in ms; the file
# they ask for; and how a slow reader reads: a few KiB each fifth of a second.
STALL_MS = 1000
SLOW_FILE = 160 << 10
SLOW_PIECE = 4096
SLOW_PAUSE = 0.2
# The write time-out, in seconds, of the service that bounds the whole reply, and the file its
# slow reader asks for, which takes it several times as long.
WRITE_TIMEOUT = 3
BOUNDED_FILE = 512 << 10


@pytest.fixture(scope="module")
def stalling(module_service):
    """Two services whose replies end once their client has taken nothing for STALL_MS: the
    second also with a write time-out of WRITE_TIMEOUT seconds for the whole reply."""
    started = []
    for name, args in (("stall", []), ("write_bound", ["-writetimeout", str(WRITE_TIMEOUT)])):
        m = module_service(name)
        m.host.write("opt/velmor/qel/config/manageapp/slow.bin",
                     bytes(range(256)) * (SLOW_FILE // 256))
        m.host.write("opt/velmor/qel/config/manageapp/bounded.bin",
                     bytes(range(256)) * (BOUNDED_FILE // 256))
        started.append(m.start(args + ["-loglvl", "error"], {"QEL_REPLY_STALL_MS": str(STALL_MS)}))
    return started


@pytest.fixture(scope="module")
def svc(module_service):
    # The service inherits the limit, and needs a descriptor per connection too.
    raise_open_files(4 * TRICKLERS + 256)
    m = module_service("load")
    m.host.write("opt/velmor/qel/config/manageapp/big.bin", b"x" * BIG_FILE)
    return m.start(["-readheadertimeout", str(HEADER_TIMEOUT)])


class GoodClient(threading.Thread):
    """Asks for a page over and over until told to stop; records statuses and slowest reply."""

    def __init__(self, service):
        super().__init__(daemon=True)
        self.service = service
        self.done = threading.Event()
        self.statuses = []
        self.slowest = 0.0

    def run(self):
        deadline = time.monotonic() + 50
        while not self.done.is_set() and time.monotonic() < deadline:
            start = time.monotonic()
            try:
                self.statuses.append(self.service.get("/", timeout=30).status_code)
            except Exception as e:  # a refused or broken request is a failure to record
                self.statuses.append(repr(e))
            self.slowest = max(self.slowest, time.monotonic() - start)
            time.sleep(0.05)

    def finish(self):
        self.done.set()
        self.join(15)
        return self.statuses


def reset(sock):
    """Closes with a TCP reset instead of an orderly close."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def test_trickled_headers_are_all_cut_while_others_are_served(svc):
    good = GoodClient(svc)
    good.start()
    sel = selectors.DefaultSelector()
    conns = []
    state = {"open": 0, "next_byte": time.monotonic()}

    def mark_closed(c, when):
        c["closed"] = when
        sel.unregister(c["sock"])
        state["open"] -= 1

    def pump(timeout):
        """Sends the next header byte when due and notes every connection the server cut."""
        now = time.monotonic()
        if now >= state["next_byte"]:
            # One more header byte from each open connection, well within the time-out.
            for c in conns:
                if c["closed"] is None:
                    try:
                        c["sock"].send(b"a")
                    except (ssl.SSLWantWriteError, ssl.SSLWantReadError):
                        pass
                    except OSError:
                        mark_closed(c, now)
            state["next_byte"] = now + 0.5
        for key, _ in sel.select(timeout=timeout):
            c = key.data
            try:
                data = c["sock"].recv(4096)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                continue
            except OSError:
                data = b""
            if not data and c["closed"] is None:
                mark_closed(c, time.monotonic())

    try:
        for _ in range(TRICKLERS):
            # Taken before the connection is made, so no lifetime can come out shorter than the
            # server's time-out however slowly the handshake goes.
            start = time.monotonic()
            c = svc.connect(timeout=30)
            c.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: ")
            c.setblocking(False)
            conns.append({"sock": c, "start": start, "closed": None})
            sel.register(c, selectors.EVENT_READ, conns[-1])
            state["open"] += 1
            pump(0)
        # A trickler the server never cuts would stay open for good; the wait for the cuts is
        # bounded only so that such a fault ends the test, and is long enough for a loaded
        # machine to notice every cut.
        deadline = time.monotonic() + HEADER_TIMEOUT + 60
        while state["open"] and time.monotonic() < deadline:
            pump(0.1)
        statuses = good.finish()
        still_open = sum(1 for c in conns if c["closed"] is None)
        assert still_open == 0, f"{still_open} trickling connections outlived the time-out"
        lifetimes = [c["closed"] - c["start"] for c in conns]
        assert min(lifetimes) >= HEADER_TIMEOUT - 0.5
        assert statuses and set(statuses) == {200}, statuses[:20]
    finally:
        good.done.set()
        for c in conns:
            c["sock"].close()
        sel.close()


def client_hello_bytes():
    """The first flight of a real handshake, taken from an in-memory TLS client."""
    ctx = ssl.create_default_context()
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(inc, out, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return out.read()


def reset_during_handshake(svc, hello):
    s = socket.create_connection(("127.0.0.1", svc.port), timeout=30)
    s.sendall(hello[: len(hello) // 2])
    reset(s)


def reset_after_handshake_hello(svc, hello):
    s = socket.create_connection(("127.0.0.1", svc.port), timeout=30)
    s.sendall(hello)
    s.recv(100)  # the server's first flight has begun
    reset(s)


def reset_during_request(svc, _):
    c = svc.connect(timeout=30)
    c.sendall(b"POST /api/v1/config/getnodes HTTP/1.1\r\nHost: localhost\r\n"
              b"Content-Length: 100000\r\n\r\n" + b"{" * 1000)
    reset(c)


def reset_during_reply(svc, _):
    c = svc.connect(timeout=30)
    c.sendall(b"GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n")
    c.recv(1000)  # the reply is under way; most of the file is still to be sent
    reset(c)


@pytest.mark.parametrize("stage", [reset_during_handshake, reset_after_handshake_hello,
                                   reset_during_request, reset_during_reply],
                         ids=lambda f: f.__name__)
def test_resets_end_only_their_own_connection(svc, stage):
    hello = client_hello_bytes()
    good = GoodClient(svc)
    good.start()
    # A connection in the middle of a keep-alive exchange must survive the others' resets.
    # It sends its first request at once (until then the header time-out runs) and one more
    # after every reset, so it is never idle for longer than one round: on a loaded machine the
    # hundred rounds together can outlast the service's idle time-out.
    with svc.connect(timeout=30) as keep:
        for round_no in range(RESET_ROUNDS + 1):
            if round_no:
                stage(svc, hello)
            keep.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
            reply = b""
            while b"</html>" not in reply:
                chunk = keep.recv(65536)
                assert chunk, (round_no, reply)
                reply += chunk
            assert reply.startswith(b"HTTP/1.1 200 OK"), round_no
    statuses = good.finish()
    assert statuses and set(statuses) == {200}, statuses[:20]
    assert svc.proc.poll() is None
    assert svc.get("/big.bin").content == b"x" * BIG_FILE
    assert "panic" not in svc.stderr_text()


class SmallWindowClient:
    """A client that asks for a path with a small segment size and window, as a client on an
    Ethernet path does: the kernel's buffers on both ends then take some tens of kilobytes of
    the reply, not megabytes as over loopback otherwise, so the service waits for what the
    client takes. Its TLS runs over memory buffers, so that it takes bytes off the socket exactly
    as fast as it reads."""

    def __init__(self, svc, path):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1400)
        self.sock.settimeout(30)
        self.sock.connect(("127.0.0.1", svc.port))
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = svc.ssl_context.wrap_bio(self.incoming, self.outgoing,
                                            server_hostname="localhost")
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.flush()
                data = self.sock.recv(65536)
                assert data, "the service closed the connection during the handshake"
                self.incoming.write(data)
        self.tls.write(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
        self.flush()

    def flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def port(self):
        return self.sock.getsockname()[1]

    def read_reply(self, piece=65536, pause=0.0):
        """Reads one reply (by its Content-Length), taking piece bytes off the socket at a time
        with a pause after each, until it is whole or the service ends the connection: its body,
        and whether it was whole."""
        data = b""
        want = None
        while want is None or len(data) < want:
            try:
                raw = self.sock.recv(piece)
            except OSError:
                raw = b""
            if not raw:
                break
            self.incoming.write(raw)
            try:
                while True:
                    data += self.tls.read(65536)
            except ssl.SSLWantReadError:
                pass
            except ssl.SSLError:
                break
            self.flush()  # a key update the service asks for, if any
            if want is None and b"\r\n\r\n" in data:
                head = data.partition(b"\r\n\r\n")[0]
                length = [line.split(b":", 1)[1] for line in head.split(b"\r\n")
                          if line.lower().startswith(b"content-length:")]
                want = len(head) + 4 + int(length[0])
            if pause:
                time.sleep(pause)
        return data.partition(b"\r\n\r\n")[2], want is not None and len(data) == want

    def close(self):
        self.sock.close()


def service_holds(svc, client_port):
    """Whether the service still holds the connection of the client's port."""
    inodes = socket_inodes(svc.proc.pid)
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):  # the listener is a dual-stack socket
        with open(table) as f:
            for fields in map(str.split, f.read().splitlines()[1:]):
                if fields[9] in inodes and int(fields[2].rsplit(":", 1)[1], 16) == client_port:
                    return True
    return False


def test_a_reply_ends_once_its_client_takes_nothing_and_a_slow_reader_gets_it_whole(stalling):
    """Two clients of the same file through the same small window: one takes a few KiB each
    fifth of a second and gets the whole file, though the service's socket stays unwritable
    for longer than the stall time-out while the kernel's buffers drain; the other takes
    nothing, and the service ends its reply after the stall time-out, long before the write
    time-out (600 s). The write time-out still bounds the whole reply: the same slow reader of
    a larger file, from a service with a write time-out of 3 s, is cut then."""
    svc, bounded = stalling
    expected = bytes(range(256)) * (SLOW_FILE // 256)
    start = time.monotonic()
    clients = {"slow": SmallWindowClient(svc, "/slow.bin"),
               "bounded": SmallWindowClient(bounded, "/bounded.bin"),
               "idle": SmallWindowClient(svc, "/slow.bin")}
    results = {}

    def slow(name):
        results[name] = clients[name].read_reply(SLOW_PIECE, SLOW_PAUSE) + \
            (time.monotonic() - start,)

    readers = [threading.Thread(target=slow, args=(name,)) for name in ("slow", "bounded")]
    for t in readers:
        t.start()
    ended = {}
    watched = {"idle": svc, "bounded": bounded}
    while len(ended) < len(watched) and time.monotonic() - start < 60:
        for name, service in watched.items():
            if name not in ended and not service_holds(service, clients[name].port()):
                ended[name] = time.monotonic() - start
        time.sleep(0.05)
    for t in readers:
        t.join(120)
    idle_body, idle_whole = clients["idle"].read_reply()
    for c in clients.values():
        c.close()
    body, whole, took = results["slow"]
    bounded_body, bounded_whole, _ = results["bounded"]
    assert "idle" in ended, "the reply to the client that takes nothing went on for 60 s"
    assert "bounded" in ended, "the reply under the write time-out went on for 60 s"
    print(f"a client that takes nothing: its reply ended after {ended['idle']:.1f} s, with "
          f"{len(idle_body)} of {SLOW_FILE} bytes; a slow reader got the whole file in "
          f"{took:.1f} s, and {len(bounded_body)} bytes under a write time-out of "
          f"{WRITE_TIMEOUT} s, which ended its reply after {ended['bounded']:.1f} s")
    assert whole and body == expected
    # What the kernel's buffers did not hold, the service sent as the slow reader took it: over
    # several stall time-outs.
    assert took * (1 - len(idle_body) / SLOW_FILE) > 2 * STALL_MS / 1000, (took, len(idle_body))
    assert STALL_MS / 1000 <= ended["idle"] < 30, ended
    assert not idle_whole and len(idle_body) < SLOW_FILE
    assert not bounded_whole and bounded_body == (expected * 4)[:len(bounded_body)]
    assert WRITE_TIMEOUT <= ended["bounded"] < took, ended


def resident_kib(pid):
    return int(status_fields(pid)["VmRSS"])


def test_clients_that_never_read_a_large_file_hold_a_piece_of_it_each(svc):
    """Three hundred clients ask for the 4 MiB file and read nothing: the service reads the file
    a piece at a time as each connection takes it, so it holds a piece for each whatever the
    file's size, and gives the memory back once they have gone. (The resident size is measured
    in the optimised build: the sanitizer's allocator keeps what is freed.)"""
    before = resident_kib(svc.proc.pid)
    sockets_before = len(socket_inodes(svc.proc.pid))
    conns = []
    peak = before
    try:
        for _ in range(NON_READERS):
            raw = socket.socket()
            # A small window, so that the kernel's buffers take little of the file.
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 10)
            raw.settimeout(30)
            raw.connect(("127.0.0.1", svc.port))
            c = svc.ssl_context.wrap_socket(raw, server_hostname="localhost")
            c.sendall(b"GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n")
            conns.append(c)
            peak = max(peak, resident_kib(svc.proc.pid))
        # Every reply under way, stalled on its client.
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            peak = max(peak, resident_kib(svc.proc.pid))
            time.sleep(0.05)
        # A client that reads gets the whole file meanwhile.
        assert svc.get("/big.bin", timeout=60).content == b"x" * BIG_FILE
    finally:
        for c in conns:
            reset(c)
    # A connection's piece is freed when the service closes the connection, which a loaded
    # machine may take a while to get to: the memory is looked at once every one is closed (the
    # reader's may stay open for its next request).
    deadline = time.monotonic() + CLOSE_WAIT
    while len(socket_inodes(svc.proc.pid)) > sockets_before + 1:
        assert time.monotonic() < deadline, "the reset connections are still open"
        time.sleep(0.1)
    after = resident_kib(svc.proc.pid)
    deadline = time.monotonic() + 10
    while after > before + LEFT_BEHIND_KIB and time.monotonic() < deadline:
        time.sleep(0.1)
        after = resident_kib(svc.proc.pid)
    print(f"{NON_READERS} clients that never read: resident size {before / 1024:.1f} MiB "
          f"before, at most {peak / 1024:.1f} MiB, {after / 1024:.1f} MiB after")
    if not sanitized(svc.proc.pid):
        assert peak <= MAX_RESIDENT_KIB, peak
        assert after <= before + LEFT_BEHIND_KIB, (before, after)
