#!/usr/bin/python3
"""Requests per second on route 11 ("/api/v1/config/createservercerts") with an access token on
every request, against the token-free route 16 as the baseline of the same frame.

    /usr/bin/python3 bench/tokens/route11_bench.py [BINARY] [SECONDS] [CLIENTS]

BINARY defaults to build-rel/config/qelconfiguration (a Release build). The service runs under a
temporary host tree on a free loopback port with the log level "error", and is stopped by its
process id at the end.
"""
import http.client
import multiprocessing
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import jwt

SOURCE = Path(__file__).resolve().parents[2]
ETC = "etc/opt/velmor/qel"


def free_port():
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        return s.getsockname()[1]


def write(root, rel, text):
    p = root / rel
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_text(text)


def client(port, ca, path, headers, seconds, out):
    ctx = ssl.create_default_context(cafile=ca)
    conn = http.client.HTTPSConnection("localhost", port, context=ctx)
    n = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        conn.request("POST", path, body=b"", headers=headers)
        reply = conn.getresponse()
        reply.read()
        n += 1
    conn.close()
    out.put((n, reply.status))


def rate(port, ca, path, headers, seconds, clients):
    q = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=client, args=(port, ca, path, headers, seconds, q))
             for _ in range(clients)]
    for p in procs:
        p.start()
    results = [q.get() for _ in procs]
    for p in procs:
        p.join()
    return sum(n for n, _ in results) / seconds, {s for _, s in results}


def main():
    binary = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else str(
        SOURCE / "build-rel/config/qelconfiguration")
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 5
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        pki = tmp / "pki"
        subprocess.run(["bash", str(SOURCE / "tests/fixtures/pki.sh"), str(pki)], check=True)
        root = tmp / "host"
        write(root, ETC + "/certs/servercert.pem", (pki / "server.crt").read_text())
        write(root, ETC + "/certs/serverkey.pem", (pki / "server.key").read_text())
        write(root, ETC + "/certs/rootCAs/SSCert.pem", (pki / "ca.crt").read_text())
        write(root, ETC + "/tls.config", "min_version=TLS12\nmax_version=TLS13\n")
        write(root, "opt/velmor/qel/config/manageapp/index.html", "<html></html>\n")
        (root / "var/opt/velmor/log/qel").mkdir(parents=True)
        port = free_port()
        env = dict(os.environ, QEL_HOST_ROOT=str(root))
        proc = subprocess.Popen([binary, "-port", str(port), "-loglvl", "error"], env=env,
                                cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            ca = str(pki / "ca.crt")
            deadline = time.monotonic() + 20
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > deadline or proc.poll() is not None:
                        raise SystemExit("service did not start")
                    time.sleep(0.05)
            now = int(time.time())
            token = jwt.encode({"type": "uauth", "sub": "cn=bench", "roles": "executeadmin",
                                "iss": "qel", "iat": now, "exp": now + 3600},
                               (pki / "server.key").read_text(), algorithm="RS256")
            auth = {"Authorization": "Bearer " + token}
            with_token, s1 = rate(port, ca, "/api/v1/config/createservercerts", auth, seconds,
                                  clients)
            baseline, s2 = rate(port, ca, "/api/v1/config/qelconfigstatus", {}, seconds, clients)
        finally:
            os.kill(proc.pid, signal.SIGTERM)
            proc.wait()
    print(f"cores: {os.cpu_count()}, clients: {clients}, {seconds:g} s each, keep-alive")
    print(f"route 11 with a token:        {with_token:8.0f} req/s (status {sorted(s1)})")
    print(f"route 16 without a token:     {baseline:8.0f} req/s (status {sorted(s2)})")
    print(f"ratio token / no token:       {with_token / baseline:8.2f}")


if __name__ == "__main__":
    main()
