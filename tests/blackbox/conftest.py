"""Harness for black-box tests of the qelconfiguration binary.

The binary comes from $QEL_BINARY (set by CTest; tests are skipped without it). Every service
runs under a host tree of its own (QEL_HOST_ROOT) and is stopped by its process id. Unless a
test names a port, the service is started with "-port 0" and binds a free port itself; the
harness reads that port from the kernel's socket table, so no other process can take it between
choosing and binding. A service that fails to start fails the test with its standard error and
the last lines of its log.

Fixtures:
  pki                 session: a test PKI from tests/fixtures/pki.sh (ca.crt, server.crt/.key
                      for localhost, 127.0.0.1 and ::1, client.crt/.key); under CTest a copy
                      of one made for the whole build tree.
  host_root           function: a fresh HostRoot (see make_host_root) with certificate, key,
                      CA directory, cipher.config, tls.config and a web tree with index.html.
  start_service       function: start_service(host_root=None, args=(), wait=True, env=None)
                      starts the binary and returns a Service; every service it started is
                      stopped at the end of the test.
  module_service      module: a factory of the services the tests of a file share, each in a
                      scratch directory of its own and stopped when the file's tests end:
                      module_service(name, record=None, tools=()) returns a ModuleService;
                      write into its host, install into its kit, then start(args, env).
  service             module: one default Service shared by the tests of a file.
  standin             function: a recording stand-in kit (tests/fixtures/standin.py) in the
                      test's directory; start the service with env=standin.env() so the
                      programs it runs find the stand-ins first on PATH.

Typical use:
    def test_something(service):
        r = service.post("/api/v1/config/createservercerts")
        assert r.status_code == 200

    def test_startup_failure(host_root, start_service):
        host_root.remove("etc/opt/velmor/qel/certs/servercert.pem")
        svc = start_service(host_root, wait=False)
        assert svc.wait_exit() == 1

    @pytest.fixture(scope="module")
    def env(module_service):
        m = module_service("activation", record=("ZK_URI",))   # stand-ins on the PATH
        m.kit.install("systemctl")
        m.start(env={"ZK_URI": "zk1:2281"})
        return m                                             # m.svc, m.host, m.kit

A Service offers url(path), get/post/request (requests with the test CA), raw(bytes) for
hand-written requests over TLS (returns a RawReply), stop(sig) -> exit status, wait_exit(),
log_text(), stdout_text(), stderr_text().
"""

import fcntl
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import time
from pathlib import Path

import pytest
import requests

BINARY = os.environ.get("QEL_BINARY", "")
SOURCE_DIR = Path(os.environ.get("QEL_SOURCE_DIR", Path(__file__).resolve().parents[2]))

QEL_ETC = "etc/opt/velmor/qel"
CERTS = QEL_ETC + "/certs"
ROOT_CAS = CERTS + "/rootCAs"
WEB_TREE = "opt/velmor/qel/config/manageapp"
DEFAULT_LOG = "var/opt/velmor/log/qel/qelconfiguration.log"
INDEX_HTML = "<!DOCTYPE html><html><body>web application</body></html>\n"
# Generous: only a service that never starts waits this long, and a loaded machine is slow.
START_TIMEOUT = 60.0
LOG_TAIL_LINES = 20

sys.path.insert(0, str(SOURCE_DIR / "tests/fixtures"))
from programs import basic_tools, standin_env  # noqa: E402
from standin import StandIn  # noqa: E402


def pytest_collection_modifyitems(config, items):
    if not BINARY:
        skip = pytest.mark.skip(reason="QEL_BINARY is not set (run through CTest)")
        for item in items:
            item.add_marker(skip)


def free_port():
    """A port that is free on both loopback families at the time of the call (another process
    may take it before it is used: let a service bind port 0 itself where it can)."""
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        return s.getsockname()[1]


def socket_inodes(pid):
    """The inodes of the sockets process pid holds, as the kernel's socket tables name them."""
    inodes = set()
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return set()
    for fd in fds:
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    return inodes


def tcp_sockets(pid):
    """The rows of the kernel's TCP tables (/proc/net/tcp and tcp6, split into fields) of the
    sockets process pid holds, one per socket. The tables are read a page at a time while
    connections come and go, so a row may come twice: it is taken once, by its inode."""
    inodes = socket_inodes(pid)
    rows = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                lines = f.read().splitlines()[1:]
        except OSError:
            continue
        for fields in map(str.split, lines):
            if len(fields) > 9 and fields[9] in inodes:
                rows.setdefault(fields[9], fields)
    return list(rows.values())


def listening_ports(pid):
    """The TCP ports on which process pid has a listening socket (empty when it has none yet)."""
    inodes = socket_inodes(pid)
    ports = set()
    for table in ("/proc/net/tcp6", "/proc/net/tcp"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            # local address, state (0A: listening), inode
            if len(fields) > 9 and fields[3] == "0A" and fields[9] in inodes:
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def tail(path, lines=LOG_TAIL_LINES):
    try:
        text = Path(path).read_text(errors="replace")
    except OSError as e:
        return f"({e.strerror}: {path})"
    return "\n".join(text.splitlines()[-lines:]) or "(empty)"


def peak_resident(pid):
    """The process's resident high-water mark, in bytes."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


# Made once for all the test files of a build tree (under CTest, which sets QEL_TEST_CACHE),
# each file working on a copy of its own: three RSA keys cost about half a second of processor
# time, for every file.
TEST_CACHE = os.environ.get("QEL_TEST_CACHE", "")
PKI_CACHE = os.path.join(TEST_CACHE, "pki") if TEST_CACHE else ""
# Its certificates are valid for a year; a tree kept longer makes new ones.
PKI_CACHE_DAYS = 30


def shared_pki(cache):
    cache = Path(cache)
    cache.parent.mkdir(parents=True, exist_ok=True)
    with open(f"{cache}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        done = cache / "server-keycert.pem"  # the last file pki.sh writes
        if done.exists() and time.time() - done.stat().st_mtime > PKI_CACHE_DAYS * 86400:
            shutil.rmtree(cache)
        if not done.exists():
            made = Path(f"{cache}.new")
            shutil.rmtree(made, ignore_errors=True)
            subprocess.run(["bash", str(SOURCE_DIR / "tests/fixtures/pki.sh"), str(made)],
                           check=True)
            shutil.rmtree(cache, ignore_errors=True)
            made.rename(cache)
    return cache


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    if PKI_CACHE:
        shutil.copytree(shared_pki(PKI_CACHE), d, dirs_exist_ok=True)
    else:
        subprocess.run(["bash", str(SOURCE_DIR / "tests/fixtures/pki.sh"), str(d)], check=True)
    return d


class HostRoot:
    """A host tree: every fixed path of the service lies under root."""

    def __init__(self, root, pki):
        self.root = Path(root)
        self.pki = Path(pki)
        self.ca = self.pki / "ca.crt"

    def path(self, rel):
        return self.root / rel

    def write(self, rel, content, mode=None):
        p = self.path(rel)
        p.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            p.write_bytes(content)
        else:
            p.write_text(content)
        if mode is not None:
            os.chmod(p, mode)
        return p

    def remove(self, rel):
        p = self.path(rel)
        if p.is_dir() and not p.is_symlink():
            shutil.rmtree(p)
        elif p.exists() or p.is_symlink():
            p.unlink()

    @property
    def web(self):
        return self.path(WEB_TREE)

    @property
    def default_log(self):
        return self.path(DEFAULT_LOG)


def make_host_root(root, pki):
    h = HostRoot(root, pki)
    h.write(CERTS + "/servercert.pem", (h.pki / "server.crt").read_text())
    h.write(CERTS + "/serverkey.pem", (h.pki / "server.key").read_text())
    h.write(ROOT_CAS + "/SSCert.pem", (h.pki / "ca.crt").read_text())
    h.write(QEL_ETC + "/cipher.config",
            "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\nTLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384\n")
    h.write(QEL_ETC + "/tls.config", "min_version=TLS12\nmax_version=TLS13\n")
    h.write(WEB_TREE + "/index.html", INDEX_HTML)
    h.path(DEFAULT_LOG).parent.mkdir(parents=True, exist_ok=True)
    return h


@pytest.fixture
def host_root(tmp_path, pki):
    return make_host_root(tmp_path / "host", pki)


class RawReply:
    def __init__(self, status, reason, headers, body, raw):
        self.status = status
        self.reason = reason
        self.headers = headers  # list of (name, value) as sent
        self.body = body
        self.raw = raw

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


def parse_reply(data):
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        return None
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    headers = []
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.append((k, v.strip()))
    reply = RawReply(int(parts[1]), parts[2] if len(parts) > 2 else "", headers, b"", data)
    length = reply.header("Content-Length")
    reply.body = body[: int(length)] if length is not None else body
    return reply


class Service:
    def __init__(self, binary, host_root, args, env, workdir):
        self.host_root = host_root
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.args = list(args)
        # Port 0: the service binds a free port itself; self.port finds out which.
        self._port = None
        self._own_port = not any(a.lstrip("-").split("=")[0] == "port" for a in self.args)
        if self._own_port:
            self.args = ["-port", "0"] + self.args
        self.stdout_path = self.workdir / "stdout.txt"
        self.stderr_path = self.workdir / "stderr.txt"
        full_env = dict(os.environ)
        full_env["QEL_HOST_ROOT"] = str(host_root.root)
        full_env.update(env or {})
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([binary] + self.args, cwd=self.workdir, env=full_env,
                                         stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        self.ssl_context = ssl.create_default_context(cafile=str(host_root.ca))

    # -- lifecycle
    @property
    def port(self):
        """The port the service listens on: for port 0, as soon as it has bound one."""
        if self._port is None and self._own_port:
            deadline = time.monotonic() + START_TIMEOUT
            while self._port is None:
                ports = listening_ports(self.proc.pid)
                if ports:
                    self._port = min(ports)
                elif self.proc.poll() is not None:
                    raise AssertionError(self.failure(f"service exited with {self.proc.returncode}"))
                elif time.monotonic() > deadline:
                    raise AssertionError(self.failure("service did not listen in time"))
                else:
                    time.sleep(0.02)
        return self._port

    def failure(self, what):
        """what, with the service's standard error and the end of its log, for a failed test."""
        return (f"{what}\n--- stderr:\n{tail(self.stderr_path)}\n"
                f"--- last lines of {self.log_path}:\n{tail(self.log_path)}")

    def wait_ready(self, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(self.failure(f"service exited with {self.proc.returncode}"))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    with self.ssl_context.wrap_socket(s, server_hostname="localhost"):
                        return self
            except (OSError, ssl.SSLError):
                time.sleep(0.02)
        raise AssertionError(self.failure("service did not answer in time"))

    def wait_exit(self, timeout=START_TIMEOUT):
        return self.proc.wait(timeout)

    def stop(self, sig=signal.SIGTERM, timeout=START_TIMEOUT):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, sig)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            os.kill(self.proc.pid, signal.SIGKILL)
            return self.proc.wait()

    # -- output
    @property
    def log_path(self):
        for i, a in enumerate(self.args):
            name, _, value = a.lstrip("-").partition("=")
            if name == "logpath":
                return Path(value if value or "=" in a else self.args[i + 1])
        return self.host_root.default_log

    def log_text(self):
        p = self.log_path
        return p.read_text(errors="replace") if p.exists() else ""

    def stdout_text(self):
        return self.stdout_path.read_text(errors="replace")

    def stderr_text(self):
        return self.stderr_path.read_text(errors="replace")

    # -- requests
    def url(self, path, host="localhost"):
        return f"https://{host}:{self.port}{path}"

    def request(self, method, path, host="localhost", **kw):
        kw.setdefault("verify", str(self.host_root.ca))
        kw.setdefault("timeout", 10)
        kw.setdefault("allow_redirects", False)
        return requests.request(method, self.url(path, host), **kw)

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, **kw):
        return self.request("POST", path, **kw)

    def connect(self, timeout=10, context=None, family=socket.AF_INET):
        addr = "127.0.0.1" if family == socket.AF_INET else "::1"
        s = socket.create_connection((addr, self.port), timeout=timeout)
        return (context or self.ssl_context).wrap_socket(s, server_hostname="localhost")

    def raw(self, data, timeout=10):
        """Sends bytes over a new TLS connection and reads until the peer closes or one whole
        reply (by Content-Length) has arrived. Returns a RawReply, or None for no reply."""
        with self.connect(timeout) as s:
            s.sendall(data)
            buf = b""
            while True:
                try:
                    chunk = s.recv(65536)
                except (ssl.SSLError, ConnectionError, socket.timeout):
                    break
                if not chunk:
                    break
                buf += chunk
                reply = parse_reply(buf)
                if reply and reply.header("Content-Length") is not None and \
                        len(reply.body) >= int(reply.header("Content-Length")):
                    return reply
            return parse_reply(buf)


@pytest.fixture
def start_service(tmp_path):
    started = []

    def start(host_root=None, args=(), wait=True, env=None):
        if host_root is None:
            raise ValueError("pass the host_root fixture")
        svc = Service(BINARY, host_root, args, env, tmp_path / f"svc{len(started)}")
        started.append(svc)
        if wait:
            svc.wait_ready()
        return svc

    yield start
    for svc in started:
        svc.stop(signal.SIGKILL)


class ModuleService:
    """A service that the tests of a file share (see the fixture module_service): base, its
    scratch directory; host, a fresh HostRoot below it; pki; with record (the names of the
    environment variables the stand-ins write down for each call, possibly none) a StandIn kit
    and the tools the stand-ins use (tests/blackbox/programs.py) with the extra ones named, as
    the only programs on the service's PATH. start() starts the service (svc) and waits until it
    answers; stop() stops it."""

    def __init__(self, base, pki, record, tools):
        self.base = base
        self.pki = pki
        self.host = make_host_root(base / "host", pki)
        self.kit = None
        self.tools = None
        self.svc = None
        if record is not None:
            self.kit = StandIn(base / "standin")
            if record:
                self.kit.record_env(*record)
            self.tools = basic_tools(base / "tools")
            for name in tools:
                (self.tools / name).symlink_to(shutil.which(name, path="/usr/bin:/bin"))

    def start(self, args=(), env=None):
        full_env = standin_env(self.kit, self.tools) if self.kit else {}
        full_env.update(env or {})
        self.svc = Service(BINARY, self.host, args, full_env, self.base / "run")
        return self.svc.wait_ready()

    def stop(self):
        if self.svc:
            self.svc.stop(signal.SIGKILL)


@pytest.fixture(scope="module")
def module_service(tmp_path_factory, pki):
    if not BINARY:
        pytest.skip("QEL_BINARY is not set")
    made = []

    def make(name, record=None, tools=()):
        made.append(ModuleService(tmp_path_factory.mktemp(name), pki, record, tools))
        return made[-1]

    yield make
    for m in made:
        m.stop()


@pytest.fixture(scope="module")
def service(module_service):
    return module_service("service").start()


@pytest.fixture
def standin(tmp_path):
    return StandIn(tmp_path / "standin")
