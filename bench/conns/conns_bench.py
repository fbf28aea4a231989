#!/usr/bin/python3
"""New TLS handshakes per second against nginx, and the service's resident size with idle
keep-alive connections, plus the most concurrent connections it holds (bounded probe).

    QEL_BINARY=build/config/qelconfiguration /usr/bin/python3 bench/conns/conns_bench.py [SECONDS]

Loopback only; the service and nginx run in a temporary tree and are stopped by process id.
"""
import multiprocessing
import os
import resource
import socket
import ssl
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tests" / "blackbox"))
import conftest as harness  # noqa: E402

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 5
PROBE_LIMIT = 20000


def handshakes(port, ca, seconds, out):
    ctx = ssl.create_default_context(cafile=ca)
    ctx.options |= ssl.OP_NO_TICKET  # every connection a full handshake
    n = 0
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            with ctx.wrap_socket(s, server_hostname="localhost"):
                n += 1
    out.put(n)


def handshake_rate(port, ca, procs=4):
    q = multiprocessing.Queue()
    ps = [multiprocessing.Process(target=handshakes, args=(port, ca, SECONDS, q))
          for _ in range(procs)]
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


def open_idle(svc, count, conns):
    while len(conns) < count:
        c = svc.connect(timeout=10)
        c.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
        buf = b""
        while b"</html>" not in buf:
            buf += c.recv(65536)
        conns.append(c)


def start_nginx(work, certs, web):
    port = harness.free_port()
    conf = work / "nginx.conf"
    conf.write_text(f"""daemon off;
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {work};
  proxy_temp_path {work};
  fastcgi_temp_path {work};
  uwsgi_temp_path {work};
  scgi_temp_path {work};
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {certs}/servercert.pem;
    ssl_certificate_key {certs}/serverkey.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_tickets off;
    ssl_session_cache off;
    root {web};
  }}
}}
""")
    p = subprocess.Popen(["nginx", "-c", str(conf), "-p", str(work)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return p, port
        except OSError:
            time.sleep(0.05)
    raise SystemExit("nginx did not start")


def main():
    binary = os.environ.get("QEL_BINARY", str(SOURCE / "build/config/qelconfiguration"))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        os.chmod(tmp, 0o755)
        pki = tmp / "pki"
        subprocess.run(["bash", str(SOURCE / "tests/fixtures/pki.sh"), str(pki)], check=True,
                       stdout=subprocess.DEVNULL)
        root = harness.make_host_root(tmp / "host", pki)
        subprocess.run(["chmod", "-R", "a+rX", str(tmp)], check=True)
        svc = harness.Service(binary, root, ["-loglvl", "error"], None, tmp / "run").wait_ready()
        (tmp / "nginx").mkdir()
        nginx, nport = start_nginx(tmp / "nginx", root.path(harness.CERTS),
                                   root.path(harness.WEB_TREE))
        try:
            ca = str(root.ca)
            ours = handshake_rate(svc.port, ca)
            theirs = handshake_rate(nport, ca)
            print(f"new TLS handshakes/s (4 clients): service {ours:.0f}, nginx {theirs:.0f}, "
                  f"ratio service/nginx {ours / theirs:.2f}")
            conns = []
            for count in (1, 1000, 5000):
                open_idle(svc, count, conns)
                time.sleep(0.5)
                print(f"resident size with {count} idle keep-alive connections: "
                      f"{rss_kib(svc.proc.pid) / 1024:.1f} MiB")
            held = len(conns)
            try:
                while held < PROBE_LIMIT:
                    open_idle(svc, held + 1, conns)
                    held += 1
                print(f"concurrent connections held: {held} (probe stopped at its limit)")
            except (OSError, ssl.SSLError) as e:
                print(f"concurrent connections held: {held} (next one failed: {e})")
            for c in conns:
                c.close()
        finally:
            nginx.terminate()
            nginx.wait(10)
            svc.stop()


if __name__ == "__main__":
    main()
