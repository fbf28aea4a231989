"""Shared pieces of the benchmarks: a host tree with the test PKI, the service and nginx pinned
to given CPUs, wrk, and the statistics of interleaved rounds. Loopback only; every process is
stopped by its id."""

import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE / "tests" / "blackbox"))
import conftest as harness  # noqa: E402

# A benchmark stopped by SIGTERM (timeout, kill) still stops its servers and removes its
# directory: the signal becomes an exit, which runs the cleanups.
signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))

PAGE = "<!DOCTYPE html><html><body>" + "x" * 2000 + "</body></html>\n"  # about 2 KiB


def cpu_sets():
    """(server CPUs, client CPUs) from $BENCH_SERVER_CPUS and $BENCH_CLIENT_CPUS; by default
    one CPU for the server under test and the others for the load generator."""
    cpus = sorted(os.sched_getaffinity(0))
    server = os.environ.get("BENCH_SERVER_CPUS", str(cpus[0]))
    client = os.environ.get("BENCH_CLIENT_CPUS", ",".join(str(c) for c in cpus[1:]) or server)
    return server, client


def expand_cpus(spec):
    """The CPU numbers of a taskset list such as "0,2-3"."""
    cpus = []
    for part in spec.split(","):
        a, _, b = part.partition("-")
        cpus += range(int(a), int(b or a) + 1)
    return cpus


def count_cpus(spec):
    return len(expand_cpus(spec))


class Tree:
    """A temporary directory with the test PKI and a host tree serving PAGE as index.html."""

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = Path(self._tmp.name)
        os.chmod(self.dir, 0o755)  # nginx workers run as another user
        pki = self.dir / "pki"
        subprocess.run(["bash", str(SOURCE / "tests/fixtures/pki.sh"), str(pki)], check=True,
                       stdout=subprocess.DEVNULL)
        self.pki = pki
        self.root = harness.make_host_root(self.dir / "host", pki)
        self.root.write(harness.QEL_ETC + "/cipher.config", "")
        self.root.write(harness.WEB_TREE + "/index.html", PAGE)
        subprocess.run(["chmod", "-R", "a+rX", str(self.dir)], check=True)
        self.ca = str(pki / "ca.crt")
        self.procs = []
        self.nginx_masters = {}

    def close(self):
        for p in self.procs:
            p.stop() if hasattr(p, "stop") else (p.terminate(), p.wait(10))
        self._tmp.cleanup()

    def service(self, cpus, args=(), name="svc"):
        """The service pinned to cpus (taskset execs it, so the process stays the same)."""
        binary = os.environ.get("QEL_BINARY", str(SOURCE / "build/config/qelconfiguration"))
        wrapper = self.dir / f"{name}.sh"
        wrapper.write_text(f'#!/bin/sh\nexec taskset -c {cpus} "{binary}" "$@"\n')
        wrapper.chmod(0o755)
        svc = harness.Service(str(wrapper), self.root, list(args), None, self.dir / name)
        svc.wait_ready()
        self.procs.append(svc)
        return svc

    def nginx(self, cpus, workers, tickets=True, num_tickets=None, client_certs=False):
        """nginx pinned to cpus with one worker per CPU, serving the same tree over TLS.
        num_tickets: the TLS 1.3 session tickets it sends after each handshake (OpenSSL's
        own default, two, when None); nginx has no setting of its own for it. client_certs:
        every handshake asks for a client certificate from the test CA, as the service's do,
        and goes on without one."""
        work = self.dir / f"nginx{len(self.procs)}"
        work.mkdir()
        env = dict(os.environ)
        if num_tickets is not None:
            conf = work / "openssl.cnf"
            conf.write_text("openssl_conf = openssl_init\n[openssl_init]\nssl_conf = ssl_sect\n"
                            "[ssl_sect]\nsystem_default = system_default_sect\n"
                            f"[system_default_sect]\nNumTickets = {num_tickets}\n")
            env["OPENSSL_CONF"] = str(conf)
        port = harness.free_port()
        certs = self.root.path(harness.CERTS)
        tls = "" if tickets else "ssl_session_tickets off;\n    ssl_session_cache off;"
        if client_certs:
            tls += f"\n    ssl_verify_client optional;\n    ssl_client_certificate {self.ca};"
        (work / "nginx.conf").write_text(f"""daemon off;
worker_processes {workers};
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 30000; }}
worker_rlimit_nofile 30000;
http {{
  access_log off;
  client_body_temp_path {work};
  proxy_temp_path {work};
  fastcgi_temp_path {work};
  uwsgi_temp_path {work};
  scgi_temp_path {work};
  keepalive_requests 1000000;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {certs}/servercert.pem;
    ssl_certificate_key {certs}/serverkey.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    {tls}
    root {self.root.path(harness.WEB_TREE)};
  }}
}}
""")
        p = subprocess.Popen(["taskset", "-c", cpus, "nginx", "-c", str(work / "nginx.conf"),
                              "-p", str(work)], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, env=env)
        self.procs.append(p)
        for _ in range(200):
            if subprocess.run(["curl", "-s", "-o", "/dev/null", "--cacert", self.ca,
                               f"https://localhost:{port}/"]).returncode == 0:
                self.nginx_masters[port] = p.pid
                return port
            time.sleep(0.05)
        raise SystemExit("nginx did not start")

    def nginx_workers(self, port):
        """The process ids of the workers of the nginx listening on port."""
        out = subprocess.run(["pgrep", "-P", str(self.nginx_masters[port])], capture_output=True,
                             text=True).stdout
        return [int(p) for p in out.split()]

    def token(self):
        sys.path.insert(0, str(SOURCE / "tests" / "blackbox"))
        from tokens import make_token
        return make_token(self.root, lifetime=24 * 3600)


def wrk(url, cpus, seconds, connections, threads, method="GET", headers=()):
    """requests/s of wrk against url (keep-alive), pinned to cpus."""
    args = ["taskset", "-c", cpus, "wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s"]
    script = None
    if method != "GET":
        script = tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False)
        script.write(f'wrk.method = "{method}"\n')
        script.close()
        args += ["-s", script.name]
    for h in headers:
        args += ["-H", h]
    out = subprocess.run(args + [url], capture_output=True, text=True).stdout
    if script:
        os.unlink(script.name)
    if "Non-2xx" in out:
        raise SystemExit(f"non-2xx replies from {url}:\n{out}")
    for line in out.splitlines():
        if line.startswith("Requests/sec:"):
            return float(line.split()[1])
    raise SystemExit(f"wrk gave no rate for {url}:\n{out}")


def cpu_seconds(pids):
    """User and system CPU time the processes (a process id or a list of them) have used so far,
    every thread of each included."""
    total = 0
    for pid in [pids] if isinstance(pids, int) else pids:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def per_cpu(pids, seconds, measure):
    """(the rate per second that measure() gives over seconds, the same per CPU-second that the
    processes pids used meanwhile) of one run of measure."""
    before = cpu_seconds(pids)
    rate = measure()
    used = cpu_seconds(pids) - before
    return rate, rate * seconds / used if used > 0 else float("nan")


def wrk_per_cpu(pids, url, cpus, seconds, connections, threads, **kw):
    """(requests/s, requests per CPU-second of the server processes pids) of one wrk run."""
    return per_cpu(pids, seconds, lambda: wrk(url, cpus, seconds, connections, threads, **kw))


def _mean(a, b):
    """The mean of two figures: numbers, or tuples of numbers taken place by place."""
    if isinstance(a, tuple):
        return tuple((x + y) / 2 for x, y in zip(a, b))
    return (a + b) / 2


def rounds(n, measures):
    """Runs the named measures n times, interleaved: each round runs them in turn and then in
    the reverse order (A B C C B A; the order also turns from round to round), and a measure's
    figure of the round is the mean of its two runs. A drift of the machine's speed during a
    round then weighs on every measure alike, and the ratios of one round compare like with
    like. Returns the figures of each measure, one per round."""
    names = list(measures)
    figures = {k: [] for k in names}
    for r in range(n):
        order = names[r % len(names):] + names[:r % len(names)]
        first = {}
        for k in order:
            first[k] = measures[k]()
        for k in reversed(order):
            figures[k].append(_mean(first[k], measures[k]()))
    return figures


def ratio_line(label, numerator, denominator):
    """'label: min M, median D (per round: ...)' of the per-round ratios."""
    ratios = [a / b for a, b in zip(numerator, denominator)]
    return (f"ratio {label}: min {min(ratios):.2f}, median {statistics.median(ratios):.2f} "
            f"(rounds: {' '.join(f'{r:.2f}' for r in ratios)})")


def figures_line(label, values, unit):
    return (f"{label}: median {statistics.median(values):,.0f} {unit} "
            f"(rounds: {' '.join(f'{v:,.0f}' for v in values)})")


def load_average():
    """The load average over 1, 5 and 15 minutes, as /proc/loadavg gives it."""
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


class LoadWatch:
    """The machine's load around a benchmark. Its figures can be trusted only while the other
    work of the machine fits on the CPUs the benchmark leaves free: the 1-minute load average
    before the run must not pass them, nor the one after the run (which counts the benchmark's
    own processes) pass them by more than the CPUs the benchmark used."""

    def __init__(self, server_cpus, client_cpus):
        self.used = len(set(expand_cpus(server_cpus)) | set(expand_cpus(client_cpus)))
        self.free = max(0, (os.cpu_count() or 1) - self.used)
        self.cpus = f"server CPUs {server_cpus}, load generator on {client_cpus}"
        self.start = load_average()

    def line(self, label="load average"):
        return f"{label} {load_average()} ({os.cpu_count()} CPUs, {self.cpus})"

    def verdict(self):
        end = load_average()
        before, after = float(self.start.split()[0]), float(end.split()[0])
        head = (f"load average before {self.start}, after {end}; {self.cpus}; "
                f"{self.free} of {os.cpu_count()} CPUs left free")
        if before > self.free or after > self.free + self.used:
            return (head + "\nNOT TO BE TRUSTED: other work of the machine did not fit on the "
                    "CPUs left free (a load average above them); the servers shared their CPUs")
        return head + "; the figures can be trusted"
