#!/usr/bin/python3
"""The service under many slow route requests at once: REQUESTS requests of route 15 (no token),
whose program (a stand-in for systemctl) takes PAUSE seconds, sent together from CLIENTS client
processes on new TLS connections. Prints the time until the last reply, the service's largest
thread count and resident size while they run (from /proc/<pid>/status, sampled every 20 ms),
its peak resident size (VmHWM) and its resident size once they are answered.

    /usr/bin/python3 bench/conns/slow_bench.py [REQUESTS=1000] [PAUSE=5] [CLIENTS=4]

The binary is $QEL_BINARY (default: build/config/qelconfiguration); the service runs on every
CPU. Loopback only.
"""
import asyncio
import os
import json
import multiprocessing
import resource
import ssl
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import common  # noqa: E402

REQUESTS = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
PAUSE = float(sys.argv[2]) if len(sys.argv) > 2 else 5
CLIENTS = int(sys.argv[3]) if len(sys.argv) > 3 else 4
ROUTE = "/api/v1/config/checkservicestatus"
BODY = json.dumps({"service": "pyx-qel-auth.service"}).encode()


def status(pid):
    fields = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.split()[0] if value.split() else ""
    return fields


async def ask(port, ctx):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=ctx,
                                                       server_hostname="localhost")
        writer.write(f"POST {ROUTE} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                     f"Content-Length: {len(BODY)}\r\n\r\n".encode() + BODY)
        await writer.drain()
        head = await reader.readuntil(b"\r\n\r\n")
        await reader.read()
        writer.close()
        return int(head.split(b" ", 2)[1])
    except (OSError, ssl.SSLError, asyncio.IncompleteReadError) as e:
        return type(e).__name__


def client(port, ca, count, out):
    resource.setrlimit(resource.RLIMIT_NOFILE, (count + 100, resource.getrlimit(
        resource.RLIMIT_NOFILE)[1]))
    ctx = ssl.create_default_context(cafile=ca)

    async def all_of_them():
        return await asyncio.gather(*(ask(port, ctx) for _ in range(count)))

    out.put(asyncio.run(all_of_them()))


def main():
    tree = common.Tree()
    try:
        bin_dir = tree.dir / "bin"
        bin_dir.mkdir()
        program = bin_dir / "systemctl"
        program.write_text(f"#!/bin/sh\necho active\nexec sleep {PAUSE}\n")
        program.chmod(0o755)
        binary = os.environ.get("QEL_BINARY",
                                       str(common.SOURCE / "build/config/qelconfiguration"))
        svc = common.harness.Service(binary, tree.root, ["-loglvl", "error",
                                                         "-readheadertimeout", "300"],
                                     {"PATH": f"{bin_dir}:/usr/bin:/bin"}, tree.dir / "svc")
        tree.procs.append(svc)
        svc.wait_ready()
        pid = svc.proc.pid
        idle = status(pid)
        peak = {"Threads": 0, "VmRSS": 0}
        done = threading.Event()

        def sample():
            while not done.is_set():
                f = status(pid)
                for k in peak:
                    peak[k] = max(peak[k], int(f[k]))
                done.wait(0.02)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        q = multiprocessing.Queue()
        shares = [REQUESTS // CLIENTS + (i < REQUESTS % CLIENTS) for i in range(CLIENTS)]
        start = time.monotonic()
        ps = [multiprocessing.Process(target=client, args=(svc.port, tree.ca, n, q))
              for n in shares]
        for p in ps:
            p.start()
        replies = [r for _ in ps for r in q.get()]
        elapsed = time.monotonic() - start
        for p in ps:
            p.join()
        done.set()
        sampler.join()
        after = status(pid)
        answered = replies.count(200)
        others = {r: replies.count(r) for r in set(replies) if r != 200}
        print(f"{binary}: {REQUESTS} requests of {PAUSE:g} s from {CLIENTS} clients: "
              f"{answered} answered 200 {others or ''} in {elapsed:.1f} s; "
              f"threads idle {idle['Threads']}, at most {peak['Threads']}; resident size idle "
              f"{int(idle['VmRSS']) / 1024:.1f} MiB, at most {peak['VmRSS'] / 1024:.1f} MiB "
              f"(peak {int(after['VmHWM']) / 1024:.1f} MiB), after "
              f"{int(after['VmRSS']) / 1024:.1f} MiB")
        stderr = Path(svc.stderr_path).read_text(errors="replace")
        if stderr:
            print("the service's standard error, first lines:\n" +
                  "\n".join(stderr.splitlines()[:5]))
    finally:
        tree.close()


if __name__ == "__main__":
    main()
