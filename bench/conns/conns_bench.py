#!/usr/bin/python3
"""New TLS handshakes per second against nginx in interleaved rounds (both pinned to the same
CPUs, no session reuse; nginx with its session tickets off, nginx sending one ticket after
each handshake, and nginx sending one ticket and asking for a client certificate, as the
service does), new connections that make one request each (against the nginx sending one
ticket: the service makes its ticket with a connection's first request), the service's
resident size per idle TLS connection, and how many idle connections it holds and then serves.

    /usr/bin/python3 bench/conns/conns_bench.py [ROUNDS=5] [SECONDS=5] [MAX_IDLE]

MAX_IDLE: 20,000, or 100 below the hard open-files limit where that is lower.

CPUs as in bench/https/run ($BENCH_SERVER_CPUS, $BENCH_CLIENT_CPUS). Idle connections are kept
inside the service's idle time-out: each is used again before it has been idle for 10 s; a
connection that fails meanwhile is no longer counted as held.
Loopback only.
"""
import multiprocessing
import os
import queue
import resource
import socket
import ssl
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import common  # noqa: E402

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 5
# The service needs a few descriptors of its own beside its connections (the page it serves, its
# log, the listener), so the probe stays 100 below the open-files limit it can raise itself to.
FILES_LIMIT = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
MAX_IDLE = int(sys.argv[3]) if len(sys.argv) > 3 else min(20000, FILES_LIMIT - 100)
REFRESH_AFTER = 10  # seconds; the service closes a connection idle for 30
REQUEST = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"


def handshakes(port, ca, seconds, cpus, out, ask):
    """New connections for seconds, each closed after its handshake or, when ask, after one
    request and its reply."""
    os.sched_setaffinity(0, cpus)
    ctx = ssl.create_default_context(cafile=ca)
    ctx.options |= ssl.OP_NO_TICKET
    n = 0
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            with ctx.wrap_socket(s, server_hostname="localhost") as c:
                if ask:
                    c.sendall(REQUEST)
                    if not read_reply(c):
                        raise SystemExit(f"a reply other than 200 from port {port}")
                n += 1
    out.put(n)


def handshake_rate(port, ca, client_cpus, ask=False):
    cpus = set(common.expand_cpus(client_cpus))
    q = multiprocessing.Queue()
    ps = [multiprocessing.Process(target=handshakes, args=(port, ca, SECONDS, cpus, q, ask))
          for _ in range(max(2, len(cpus)))]
    for p in ps:
        p.start()
    total = sum(q.get() for _ in ps)
    for p in ps:
        p.join()
    return total / SECONDS


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def read_reply(c):
    """Reads one whole reply (headers, then Content-Length bytes); True when it was a 200.
    Any status counts as answered, so an error reply (a 500 when the service has no descriptor
    left to open the page) does not leave the probe waiting for a page that never comes."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = c.recv(65536)
        if not chunk:
            raise OSError("closed")
        buf += chunk
    head, _, body = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = c.recv(65536)
        if not chunk:
            raise OSError("closed")
        body += chunk
    return head.startswith(b"HTTP/1.1 200 ")


def holder(port, ca, count, cmd, done):
    """Opens count idle connections (one request each), keeps them inside the idle time-out,
    and on "serve" sends one more request on every one and reports how many were answered."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    ctx = ssl.create_default_context(cafile=ca)
    conns = []
    failures, in_a_row, last = 0, 0, ""
    # A connection that fails is counted and the next one tried; ten failures in a row end the
    # opening (the service, or this process, has no descriptor left).
    while len(conns) < count and in_a_row < 10:
        c = None
        try:
            c = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30),
                                server_hostname="localhost")
            c.sendall(REQUEST)
            read_reply(c)
            conns.append([c, time.monotonic()])
            in_a_row = 0
        except (OSError, ssl.SSLError) as e:
            if c:
                c.close()
            failures, in_a_row, last = failures + 1, in_a_row + 1, str(e)
        if len(conns) % 200 == 0:
            refresh(conns)
    done.put(("opened", len(conns), f"{failures} failed, the last: {last}" if failures else ""))
    while True:
        try:
            what = cmd.get(timeout=5)
        except queue.Empty:  # keeps the connections inside the idle time-out meanwhile
            refresh(conns)
            continue
        if what == "refresh":
            refresh(conns, force_older=0)
            done.put(("refreshed", len(conns), ""))
        elif what == "serve":
            done.put(("served", refresh(conns, force_older=0), ""))
        else:
            for entry in conns:
                entry[0].close()
            done.put(("closed", 0, ""))
            return


def refresh(conns, force_older=REFRESH_AFTER):
    """Sends one request on every connection idle for force_older seconds, then reads the
    replies (so that the whole round takes about what the service needs to answer them, not a
    round trip per connection). A connection that fails is dropped. Returns the number of
    connections answered 200."""
    now = time.monotonic()
    stale = [e for e in conns if now - e[1] >= force_older]
    failed = set()
    ok = 0
    for at in range(0, len(stale), 256):  # in batches, so that no burst holds up the service
        batch = stale[at:at + 256]
        for entry in batch:
            try:
                entry[0].sendall(REQUEST)
            except (OSError, ssl.SSLError):
                failed.add(id(entry))
        for entry in batch:
            if id(entry) in failed:
                continue
            try:
                ok += read_reply(entry[0])
                entry[1] = time.monotonic()
            except (OSError, ssl.SSLError):
                failed.add(id(entry))
    if failed:
        for entry in conns:
            if id(entry) in failed:
                entry[0].close()
        conns[:] = [e for e in conns if id(e) not in failed]
    return ok


class Holders:
    """Processes that hold idle connections between them (each within its own files limit)."""

    def __init__(self, port, ca, total, per_process=8000):
        self.cmds, self.done, self.procs = [], multiprocessing.Queue(), []
        self.opened, self.errors = 0, []
        while total > 0:
            n = min(per_process, total)
            total -= n
            cmd = multiprocessing.Queue()
            p = multiprocessing.Process(target=holder, args=(port, ca, n, cmd, self.done))
            p.start()
            self.cmds.append(cmd)
            self.procs.append(p)
        for _ in self.procs:
            _, n, err = self.done.get()
            self.opened += n
            if err:
                self.errors.append(err)

    def ask(self, what):
        for c in self.cmds:
            c.put(what)
        return sum(self.done.get()[1] for _ in self.cmds)

    def close(self):
        self.ask("close")
        for p in self.procs:
            p.join()


def main():
    server_cpus, client_cpus = common.cpu_sets()
    watch = common.LoadWatch(server_cpus, client_cpus)
    print(watch.line("start: load average"))
    tree = common.Tree()
    try:
        svc = tree.service(server_cpus, ["-loglvl", "error"], "svc")
        nginx = tree.nginx(server_cpus, common.count_cpus(server_cpus), tickets=False)
        workers = tree.nginx_workers(nginx)
        # The same TLS work as the service's: one session ticket sent after each handshake
        # (with its tickets off nginx still sends OpenSSL's two, of the cheaper stateful kind).
        nginx_one = tree.nginx(server_cpus, common.count_cpus(server_cpus), num_tickets=1)
        workers_one = tree.nginx_workers(nginx_one)
        # And the service's request for a client certificate (which the clients here answer
        # with none).
        nginx_asks = tree.nginx(server_cpus, common.count_cpus(server_cpus), num_tickets=1,
                                client_certs=True)
        workers_asks = tree.nginx_workers(nginx_asks)
        print(f"server CPUs {server_cpus}, clients on {client_cpus}, {ROUNDS} interleaved rounds "
              f"of {SECONDS:g} s; CPU time of each server from /proc/<pid>/stat around each round")
        def rate(pids, port, ask=False):
            return lambda: common.per_cpu(
                pids, SECONDS, lambda: handshake_rate(port, tree.ca, client_cpus, ask=ask))

        f = common.rounds(ROUNDS, {
            "service handshakes": rate(svc.proc.pid, svc.port),
            "nginx handshakes": rate(workers, nginx),
            "nginx handshakes, one ticket": rate(workers_one, nginx_one),
            "nginx handshakes, one ticket, a client certificate asked for":
                rate(workers_asks, nginx_asks),
            # A connection that asks: the service makes its ticket with the first request.
            "service connections with one request": rate(svc.proc.pid, svc.port, ask=True),
            "nginx connections with one request, one ticket":
                rate(workers_one, nginx_one, ask=True),
        })
        for k, v in f.items():
            what = "connections" if "request" in k else "handshakes"
            print(common.figures_line(k, [r for r, _ in v], f"{what}/s"))
            print(common.figures_line(k, [c for _, c in v], f"{what} per CPU-second"))
        comparisons = [
            ("handshakes service/nginx", "service handshakes", "nginx handshakes"),
            ("handshakes service/nginx sending one ticket", "service handshakes",
             "nginx handshakes, one ticket"),
            ("handshakes service/nginx sending one ticket and asking for a client certificate",
             "service handshakes", "nginx handshakes, one ticket, a client certificate asked for"),
            ("connections with one request service/nginx sending one ticket",
             "service connections with one request",
             "nginx connections with one request, one ticket"),
        ]
        for i, unit in enumerate(["/s", " per CPU-second"]):
            for label, numerator, denominator in comparisons:
                what = "connections" if "request" in numerator else "handshakes"
                print(common.ratio_line(f"{label}, {what}{unit}", [x[i] for x in f[numerator]],
                                        [x[i] for x in f[denominator]]))
        print(watch.verdict())

        # Resident size per idle connection: the growth from 1,000 to 5,000 connections.
        base = Holders(svc.port, tree.ca, 1000)
        base.ask("refresh")
        time.sleep(1)
        rss_1000 = rss_kib(svc.proc.pid)
        more = Holders(svc.port, tree.ca, 4000)
        base.ask("refresh")
        time.sleep(1)
        rss_5000 = rss_kib(svc.proc.pid)
        print(f"resident size with 1,000 idle TLS connections {rss_1000 / 1024:.1f} MiB, with "
              f"5,000 {rss_5000 / 1024:.1f} MiB: {(rss_5000 - rss_1000) / 4000:.1f} KiB per "
              "connection")
        rest = Holders(svc.port, tree.ca, max(0, MAX_IDLE - 5000))
        opened = base.opened + more.opened + rest.opened
        held = base.ask("refresh") + more.ask("refresh") + rest.ask("refresh")
        served = base.ask("serve") + more.ask("serve") + rest.ask("serve")
        errors = base.errors + more.errors + rest.errors
        why = f" ({'; '.join(errors)})" if errors else ""
        stderr = Path(svc.stderr_path).read_text(errors="replace")
        print(f"idle connections opened: {opened} of {MAX_IDLE} (hard open-files limit "
              f"{FILES_LIMIT}){why}; still held after the "
              f"opening: {held}; then served: {served}; the service's accept errors: "
              f"{stderr.count('Accept error')}, handshake errors: "
              f"{stderr.count('TLS handshake error')}; "
              f"resident size {rss_kib(svc.proc.pid) / 1024:.1f} MiB")
        for h in (base, more, rest):
            h.close()
    finally:
        tree.close()


if __name__ == "__main__":
    main()
