#!/usr/bin/python3
"""Route fuzzer: the real service under a temporary host tree, with the recording stand-ins of
tests/fixtures for every program it starts (and a TLS ZooKeeper unless --no-zookeeper), sent
generated bodies on every one of its routes (fuzz/route_bodies.py builds them from the request
records that fuzz_route_records lists), with and without valid tokens and client certificates.

    fuzz/routes.py --binary build/config/qelconfiguration \
        --records build/tests/fuzz/fuzz_route_records --seconds 600 --workdir build/fuzz-routes

The oracle, checked for every request and all along the run:
  - every request gets a status line (a connection closed or reset before one is a finding, and
    so is no reply within --reply-timeout);
  - every error reply (status 400 and above) of a route is the error document,
    {"error":{"code":...,"message":...,"detail":...}} and one newline, as text/plain; exceptions:
    the listener's own refusals of the request's framing (413) and the empty 503 that
    "checkinfranodes" answers by design;
  - the service stays alive;
  - its thread count and resident size (/proc/<pid>/status) stay within --max-threads and
    --max-rss-mib;
  - no program started receives an argument holding NUL, CR or LF, nor an environment value
    of ZK_URI, DB_URI, DB_USER or DB_PASS holding one or longer than 4,096 bytes (the stand-ins
    record what each program got);
  - no password, key or token text of a request ever reaches the service's log, standard output
    or standard error: every password and key of a body holds a marker of its own
    (route_bodies.SECRET_MARKER), and the tokens sent (as the bearer token, as an
    "access_token" query argument after "&" or ";", and in the bodies of the token routes) are
    known; bodies also go out labelled as a form, the way curl --data sends JSON.
A finding is written to <workdir>/findings/ as a reproducer (JSON with the route, the credential
and the body), replayed against a fresh service with --replay FILE.... The run exits 1 when it
found something, 0 when not, 77 when it cannot run here (no network namespace).

Reproducible: the bodies of case n are a function of --seed and n alone; with --clients 1 the
whole run is one sequence (tokens inside bodies are signed afresh, so they differ from run to
run; a reproducer keeps the bytes that were sent). Everything runs inside a network namespace
of its own that has only a loopback interface, so no address a body names can send traffic off
this machine.
"""

import argparse
import base64
import collections
import hashlib
import importlib.util
import json
import os
import random
import re
import resource
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE_DIR = Path(os.environ.get("QEL_SOURCE_DIR", HERE.parent))
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(SOURCE_DIR / "tests/fixtures"))
sys.path.insert(0, str(SOURCE_DIR / "tests/blackbox"))

import route_bodies  # noqa: E402


def load_module(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


# The black-box harness: the host tree, the service process and the token signer.
harness = load_module("blackbox_harness", SOURCE_DIR / "tests/blackbox/conftest.py")
tokens = load_module("blackbox_tokens", SOURCE_DIR / "tests/blackbox/tokens.py")
from standin import StandIn, parse_record  # noqa: E402

ENV_NAMES = ("ZK_URI", "DB_URI", "DB_USER", "DB_PASS")
ENV_MAX = 4096
# Programs the service starts by name (looked up on PATH); the scripts it starts by their fixed
# paths come from fuzz_route_records.
PATH_PROGRAMS = ("systemctl", "docker", "bash", "sh", "java")
# Script names that requests may name, installed in the script directory.
EXTRA_SCRIPTS = ("fuzz.sh", "network.sh")
ZK_USER, ZK_PASSWORD = "qeluser", "Bb5level"
# A reply that the oracle allows without the error document: (route number, status).
PLAIN_REPLIES = {(31, 503)}
# Statuses with which the listener refuses a request's framing before any route runs.
FRAMING_STATUSES = {413}
TOKEN_LIFETIME = 30 * 24 * 3600  # reproducers stay replayable for a month
SKIP = 77
# Replies slower than this are listed at the end of a run.
SLOW = 20


class Finding(Exception):
    pass


# ---------------------------------------------------------------------------------------------
# The service and its surroundings


class World:
    """PKI, host tree, stand-ins, ZooKeeper and the service; restarts the service after it died."""

    def __init__(self, args, records):
        self.args = args
        self.records = records
        self.work = Path(args.workdir).resolve()
        self.work.mkdir(parents=True, exist_ok=True)
        self.pki = Path(args.pki).resolve() if args.pki else self.work / "pki"
        if not (self.pki / "server-keycert.pem").exists():
            subprocess.run(["bash", str(SOURCE_DIR / "tests/fixtures/pki.sh"), str(self.pki)],
                           check=True)
        self.zk_pid = None
        self.zk_uri = None
        self.service = None
        self.starts = 0
        self.host = None
        self.kit = None
        self.tokens = {}
        self.pairs = []

    def setup(self):
        run = self.work / "run"
        if run.exists():
            shutil.rmtree(run)
        self.host = harness.make_host_root(run / "host", self.pki)
        self.host.write(harness.QEL_ETC + "/zkdigest.config",
                        f"user={ZK_USER}\npassword={ZK_PASSWORD}\n", mode=0o600)
        self.host.write(harness.QEL_ETC + "/configurationStatus.json",
                        '{"qelConfigSuccess":false,"configType":"fuzz"}\n')
        self.kit = StandIn(run / "standin")
        for name in PATH_PROGRAMS:
            self.kit.install(name)
        for path in self.records["scripts"]:
            self.kit.install_at(self.host.path(path.lstrip("/")))
        for name in EXTRA_SCRIPTS:
            self.kit.install_at(self.host.path(self.records["script_dir"].lstrip("/") + name))
        self.kit.record_env(*ENV_NAMES)
        self.tools = run / "tools"
        self.tools.mkdir()
        for name in ("cat", "mkdir", "rm", "rmdir", "sleep", "wc"):
            (self.tools / name).symlink_to(shutil.which(name, path="/usr/bin:/bin"))
        if self.args.zookeeper:
            self.start_zookeeper(run / "zk")
        self.start_service()

    def start_zookeeper(self, d):
        env = dict(os.environ, ZK_OWNER_PID=str(os.getpid()))
        r = subprocess.run(["bash", str(SOURCE_DIR / "tests/fixtures/zookeeper.sh"), "start",
                            str(d), str(self.pki)], capture_output=True, text=True, env=env)
        if r.returncode != 0:
            print(f"routes: no ZooKeeper ({r.stderr.strip()[-200:]}); going on without one",
                  flush=True)
            return
        port, pid = r.stdout.split()[:2]
        self.zk_pid = int(pid)
        self.zk_uri = "127.0.0.1:" + port

    def start_service(self):
        env = {"STANDIN_DIR": str(self.kit.dir), "PATH": f"{self.kit.bin}:{self.tools}"}
        if self.zk_uri:
            env["ZK_URI"] = self.zk_uri
        svc = harness.Service(self.args.binary, self.host, [], env,
                              self.work / "run" / f"svc{self.starts}")
        self.starts += 1
        svc.wait_ready()
        if self.args.max_vm_mib:
            limit = self.args.max_vm_mib * (1 << 20)
            resource.prlimit(svc.proc.pid, resource.RLIMIT_AS, (limit, limit))
        self.service = svc
        return svc

    def stop(self):
        if self.service:
            self.service.stop(signal.SIGKILL)
        if self.zk_pid:
            subprocess.run(["bash", str(SOURCE_DIR / "tests/fixtures/zookeeper.sh"), "stop",
                            str(self.zk_pid)], capture_output=True)
            self.zk_pid = None

    def token(self, kind):
        """The bearer token of a credential kind; signed once, each valid for a month (the
        expired one excepted)."""
        if kind not in self.tokens:
            self.tokens[kind] = self.sign(kind)
        return self.tokens[kind]

    def sign(self, kind):
        h = self.host
        if kind == "access":
            return tokens.make_token(h, "uauth", lifetime=TOKEN_LIFETIME)
        if kind == "readonly":
            return tokens.make_token(h, "uauth", roles="readadmin", lifetime=TOKEN_LIFETIME)
        if kind == "refresh":
            return tokens.make_token(h, "uref", lifetime=TOKEN_LIFETIME)
        if kind == "expired":
            return tokens.make_token(h, "uauth", lifetime=-10)
        if kind == "wrong_type":
            return tokens.make_token(h, "sauth", lifetime=TOKEN_LIFETIME)
        if kind == "wrong_key":
            import jwt
            now = int(time.time())
            claims = {"jti": "x", "type": "uauth", "iss": "qel", "iat": now, "exp": now + 600,
                      "sub": "cn=tester", "roles": "executeadmin", "uid": ""}
            return jwt.encode(claims, (self.pki / "client.key").read_text(), algorithm="RS256")
        if kind == "garbage":
            return "e30.e30.AAAA"
        return None

    def token_pair(self, rng):
        """A refresh token and an access token of the same "jti", as the renewal routes take
        them, from a few signed once."""
        if not self.pairs:
            for _ in range(4):
                jti = os.urandom(8).hex()
                self.pairs.append(
                    (tokens.make_token(self.host, "uref", lifetime=TOKEN_LIFETIME, jti=jti),
                     tokens.make_token(self.host, "uauth", lifetime=TOKEN_LIFETIME, jti=jti)))
        return rng.choice(self.pairs)

    def context(self):
        pki = self.pki
        installed = self.host.path(harness.CERTS)
        return route_bodies.Context(
            zk_uris=[self.zk_uri] if self.zk_uri else [],
            cert_files=[str(pki / "server.crt"), str(installed / "servercert.pem"),
                        str(pki / "client.crt"), "/nonexistent.pem", "/dev/null", "/"],
            key_files=[str(pki / "server.key"), str(pki / "client.key"), "/nonexistent.key"],
            ca_files=[str(pki / "ca.crt"), str(pki / "server.crt"), "/nonexistent-ca.pem"],
            scripts=list(EXTRA_SCRIPTS) + [Path(s).name for s in self.records["scripts"]],
            token_pairs=self.token_pair)


# ---------------------------------------------------------------------------------------------
# One case: a route, a credential and a body


CREDENTIALS = ("none", "access", "readonly", "refresh", "expired", "wrong_type", "wrong_key",
               "garbage", "cert", "cert+access")


def credential_for(route, rng):
    """Mostly the credential the route's token step asks for, so that bodies reach the handler;
    otherwise any, to exercise the refusals."""
    if rng.random() < 0.7:
        return {"none": rng.choice(["none", "access", "cert"]), "access": "access",
                "refresh": "refresh", "client_cert": "cert",
                "admin_or_cert": rng.choice(["access", "cert"])}[route["token"]]
    return rng.choice(CREDENTIALS)


# How a body is labelled: mostly as JSON; otherwise as a form, which is what curl --data sends
# without a content type, so that the form read takes the JSON text as form fields.
CONTENT_TYPES = ("application/json", "application/x-www-form-urlencoded")
# A token argument in the query, behind "&" or ";", beside another argument.
QUERY_TOKENS = ("", "?a=1&access_token=", "?a=1;access_token=", "?access%5Ftoken=")


def make_case(records, ctx, seed, n):
    rng = random.Random(f"{seed}/{n}")
    route = rng.choice(records["routes"])
    cred = credential_for(route, rng)
    kind, body = route_bodies.body_for(route, ctx, rng)
    ctype = CONTENT_TYPES[rng.random() < 0.2]
    query = QUERY_TOKENS[0] if rng.random() < 0.8 else rng.choice(QUERY_TOKENS[1:])
    return {"seed": seed, "case": n, "route": route["number"], "path": route["path"],
            "credential": cred, "made": kind, "body": body, "content_type": ctype,
            "query_token": query}


# ---------------------------------------------------------------------------------------------
# HTTP over TLS, one connection per client and credential


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


class NoReply(Exception):
    """The connection ended (or timed out) before a whole status line came; nothing: not one
    byte of a reply came."""

    def __init__(self, text, nothing=False, timed_out=False):
        super().__init__(text)
        self.nothing = nothing
        self.timed_out = timed_out


class Connection:
    def __init__(self, world, with_cert, timeout):
        ctx = ssl.create_default_context(cafile=str(world.pki / "ca.crt"))
        if with_cert:
            ctx.load_cert_chain(str(world.pki / "client.crt"), str(world.pki / "client.key"))
        self.ctx = ctx
        self.world = world
        self.timeout = timeout
        self.sock = None
        self.buf = b""

    def close(self):
        if self.sock:
            try:
                self.sock.close()
            except OSError:
                pass
        self.sock = None
        self.buf = b""

    def open(self):
        s = socket.create_connection(("127.0.0.1", self.world.service.port), timeout=self.timeout)
        self.sock = self.ctx.wrap_socket(s, server_hostname="localhost")
        self.buf = b""

    def _recv(self):
        try:
            chunk = self.sock.recv(1 << 16)
        except socket.timeout:
            raise NoReply("no reply within the time-out", timed_out=True)
        except (ssl.SSLError, OSError) as e:
            raise NoReply(f"connection failed: {e}")
        if not chunk:
            raise NoReply("connection closed")
        self.buf += chunk

    def _until(self, sep):
        while sep not in self.buf:
            self._recv()
        i = self.buf.index(sep)
        out, self.buf = self.buf[:i], self.buf[i + len(sep):]
        return out

    def _exactly(self, n):
        while len(self.buf) < n:
            self._recv()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def request(self, path, headers, body):
        """Sends one request and reads the whole reply; NoReply when no status line came. A
        kept-alive connection that the service closed while it was idle (nothing of a reply
        came back on it) is replaced by a new one and the request sent again, as HTTP clients
        do; on a new connection no reply is no reply."""
        reused = self.sock is not None
        if reused and self._closed_by_peer():
            self.close()
            reused = False
        if not reused:
            self.open()
        try:
            return self._exchange(path, headers, body)
        except NoReply as e:
            if not reused or not e.nothing or e.timed_out:
                raise
        self.close()
        self.open()
        return self._exchange(path, headers, body)

    def _closed_by_peer(self):
        try:
            readable, _, _ = select.select([self.sock], [], [], 0)
            if not readable:
                return False
            return self.sock.recv(1) == b""
        except (ssl.SSLError, OSError):
            return True

    def _exchange(self, path, headers, body):
        head = [f"POST {path} HTTP/1.1", "Host: localhost",
                f"Content-Length: {len(body)}"] + [f"{k}: {v}" for k, v in headers]
        if not any(k.lower() == "content-type" for k, _ in headers):
            head.insert(2, "Content-Type: application/json")
        data = ("\r\n".join(head) + "\r\n\r\n").encode() + body
        sent_error = None
        try:
            self.sock.sendall(data)
        except (ssl.SSLError, OSError) as e:
            sent_error = e  # a server may answer and close before it has read a large body
        try:
            line = self._until(b"\r\n")
        except NoReply as e:
            e.nothing = not self.buf
            if sent_error is not None:
                raise NoReply(f"connection failed while sending {len(body)} bytes: {sent_error}",
                              nothing=e.nothing)
            raise e
        parts = line.decode("latin-1").split(" ", 2)
        if len(parts) < 2 or not parts[0].startswith("HTTP/") or not parts[1].isdigit():
            raise NoReply(f"no status line: {line[:80]!r}")
        status = int(parts[1])
        try:
            raw_headers = self._until(b"\r\n\r\n") if not self.buf.startswith(b"\r\n") else b""
            if not raw_headers:
                self.buf = self.buf[2:]
        except NoReply as e:
            raise NoReply(f"status {status} without a whole header: {e}")
        headers = []
        for h in raw_headers.decode("latin-1").split("\r\n"):
            if h:
                k, _, v = h.partition(":")
                headers.append((k, v.strip()))
        reply = Reply(status, headers, b"")
        length = reply.header("Content-Length")
        te = (reply.header("Transfer-Encoding") or "").lower()
        if te == "chunked":
            chunks = []
            while True:
                size = int(self._until(b"\r\n").split(b";")[0], 16)
                if size == 0:
                    self._until(b"\r\n")
                    break
                chunks.append(self._exactly(size))
                self._exactly(2)
            reply.body = b"".join(chunks)
        elif length is not None:
            reply.body = self._exactly(int(length))
        else:
            try:
                while True:
                    self._recv()
            except NoReply:
                pass
            reply.body, self.buf = self.buf, b""
            self.close()
        if (reply.header("Connection") or "").lower() == "close":
            self.close()
        return reply


# ---------------------------------------------------------------------------------------------
# The oracle


def error_document_fault(reply):
    """Why the reply is no error document, or None when it is one."""
    ctype = reply.header("Content-Type")
    if ctype != "text/plain; charset=utf-8":
        return f"content type {ctype!r}"
    text = reply.body
    if not text.endswith(b"\n") or text.endswith(b"\n\n"):
        return "body does not end with exactly one newline"
    try:
        doc = json.loads(text, object_pairs_hook=list)
    except ValueError as e:
        return f"body is no JSON ({e})"
    if not (isinstance(doc, list) and len(doc) == 1 and doc[0][0] == "error"):
        return "body is not {\"error\": ...}"
    inner = doc[0][1]
    if not (isinstance(inner, list) and [k for k, _ in inner] == ["code", "message", "detail"]
            and all(isinstance(v, str) for _, v in inner)):
        return "error is not {\"code\", \"message\", \"detail\"} with texts"
    if not inner[0][1]:
        return "empty error code"
    return None


def check_reply(case, reply):
    if reply.status < 400:
        return None
    if reply.status in FRAMING_STATUSES:
        return None
    if (case["route"], reply.status) in PLAIN_REPLIES and not reply.body:
        return None
    fault = error_document_fault(reply)
    return f"status {reply.status} is no error document: {fault}" if fault else None


def arg_fault(call):
    for i, a in enumerate([call.path] + call.args):
        for c, name in (("\x00", "NUL"), ("\r", "CR"), ("\n", "LF")):
            if c in a:
                where = "its path" if i == 0 else f"argument {i}"
                return f"argument: {call.name}: {where} holds {name}: {a[:200]!r}"
    for k, v in call.env.items():
        if v is None:
            continue
        for c, name in (("\x00", "NUL"), ("\r", "CR"), ("\n", "LF")):
            if c in v:
                return f"environment: {k} holds {name}: {v[:200]!r} (given to {call.name})"
        if len(v.encode("utf-8", "surrogateescape")) > ENV_MAX:
            return (f"environment: {k} is longer than {ENV_MAX} bytes: {len(v)} (given to "
                    f"{call.name})")
    return None


def likely_source(call, cases):
    """The case whose body holds one of the program's faulty values (as the body writer escapes
    it, or the longest piece of it between control characters), or None."""
    values = [v for v in call.args + [v for v in call.env.values() if v]
              if any(c in v for c in "\x00\r\n") or len(v) > ENV_MAX]
    probes = []
    for v in values:
        for ascii_only in (True, False):
            probes.append(json.dumps(v, ensure_ascii=ascii_only)[1:-1].encode(
                "utf-8", "surrogatepass")[:200])
    for v in values:
        pieces = [p for p in re.split(r"[\x00-\x1f]", v) if len(p) >= 3]
        probes.extend(json.dumps(p)[1:-1].encode()[:200]
                      for p in sorted(pieces, key=len, reverse=True))
    for probe in probes:
        for c in cases:
            if probe in c["body"]:
                return c
    return None


class Secrets:
    """The log oracle: the secret markers of the bodies sent and the tokens sent, looked for in
    everything the service writes (its log, standard output and standard error), read as it
    grows."""

    KEPT = 200_000  # markers remembered with their case
    OVERLAP = 4096  # bytes read again, so that a text across two reads is seen

    def __init__(self, world):
        self.world = world
        self.lock = threading.Lock()
        self.cases = collections.OrderedDict()  # marker -> the case that sent it
        self.files = {}  # path -> (offset, the tail of the last read)
        self.markers_sent = 0
        self.form_labelled = 0
        self.query_tokens = 0
        self.scanned = 0

    def note(self, case):
        markers = set(route_bodies.SECRET_MARKER.findall(case["body"]))
        with self.lock:
            self.markers_sent += len(markers)
            self.form_labelled += case.get("content_type", CONTENT_TYPES[0]) != CONTENT_TYPES[0]
            self.query_tokens += bool(case.get("query_token"))
            for m in markers:
                self.cases[m] = case
                self.cases.move_to_end(m)
            while len(self.cases) > self.KEPT:
                self.cases.popitem(last=False)

    def tokens(self):
        texts = [t for t in self.world.tokens.values() if t]
        texts += [t for pair in self.world.pairs for t in pair]
        return [t.encode() for t in texts]

    def scan(self, svc, findings, suspects):
        for path in (svc.log_path, svc.stdout_path, svc.stderr_path):
            offset, tail = self.files.get(path, (0, b""))
            try:
                size = path.stat().st_size
                if size < offset:  # truncated by trim_outputs
                    offset, tail = 0, b""
                with open(path, "rb") as f:
                    f.seek(offset)
                    new = f.read(64 << 20)
            except OSError:
                continue
            if not new:
                continue
            self.scanned += len(new)
            chunk = tail + new
            self.files[path] = (offset + len(new), chunk[-self.OVERLAP:])
            for m in route_bodies.SECRET_MARKER.finditer(chunk):
                if m.end() <= len(tail):
                    continue
                with self.lock:
                    case = self.cases.get(m.group())
                what = f"log: a request's password or key in {path.name}: {m.group().decode()}"
                findings.add(what, case, suspects(),
                             extra={"excerpt": excerpt(chunk, m.start(), m.end())})
            for token in self.tokens():
                at = chunk.find(token)
                if at >= 0 and at + len(token) > len(tail):
                    findings.add(f"log: a request's token in {path.name}", None, suspects(),
                                 extra={"excerpt": excerpt(chunk, at, at + len(token))})


def excerpt(chunk, start, end):
    """The line around a match, for a finding."""
    line_start = chunk.rfind(b"\n", 0, start) + 1
    line_end = chunk.find(b"\n", end)
    line = chunk[max(line_start, start - 2000):line_end if line_end >= 0 else end + 2000]
    return line[:6000].decode("utf-8", "replace")


class Findings:
    """Findings, one reproducer per distinct fault; counts of the rest."""

    def __init__(self, directory):
        self.dir = Path(directory)
        self.lock = threading.Lock()
        self.seen = {}

    def add(self, what, case=None, suspects=(), extra=None):
        sig = (":".join(what.split(":")[:2]), case["route"] if case else None)
        with self.lock:
            entry = self.seen.get(sig)
            if entry:
                entry["count"] += 1
                return
            self.dir.mkdir(parents=True, exist_ok=True)
            name = f"finding-{len(self.seen) + 1:03d}"
            entry = {"what": what, "count": 1, "file": str(self.dir / (name + ".json"))}
            self.seen[sig] = entry
            doc = {"what": what, "case": reproducer(case) if case else None,
                   "in_flight": [reproducer(c, 1 << 20) for c in suspects[:16]]}
            doc.update(extra or {})
            Path(entry["file"]).write_text(json.dumps(doc, indent=1) + "\n")
            if case:
                (self.dir / (name + ".body")).write_bytes(case["body"])
        where = f"route {case['route']} ({case['path']})" if case else "service"
        print(f"FINDING {name}: {where}: {what[:300]}", flush=True)

    def summary(self):
        with self.lock:
            return [dict(e) for e in self.seen.values()]


def reproducer(case, limit=None):
    """A case as a reproducer holds it; a body past limit bytes is left out (its length and
    hash stay)."""
    keep = limit is None or len(case["body"]) <= limit
    return {"route": case["route"], "path": case["path"], "credential": case["credential"],
            "made": case.get("made"), "seed": case["seed"], "case": case["case"],
            "content_type": case.get("content_type", CONTENT_TYPES[0]),
            "query_token": case.get("query_token", ""),
            "body_b64": base64.b64encode(case["body"]).decode() if keep else None,
            "body_sha256": hashlib.sha256(case["body"]).hexdigest()[:16],
            "body_len": len(case["body"])}


# ---------------------------------------------------------------------------------------------
# The run


class Run:
    def __init__(self, args, world, findings):
        self.args = args
        self.world = world
        self.findings = findings
        self.lock = threading.Lock()
        self.next_case = args.first_case
        self.in_flight = {}
        self.recent = []
        self.stop = threading.Event()
        self.sent = 0
        self.statuses = {}
        self.max_threads = 0
        self.max_rss_kib = 0
        self.restarts = 0
        self.reported_bound = set()
        self.service_lock = threading.Lock()
        self.ctx = world.context()
        self.ending = False
        self.slow = []
        self.by_route = {}
        self.secrets = Secrets(world)

    def take(self):
        with self.lock:
            if self.args.cases and self.next_case >= self.args.first_case + self.args.cases:
                return None
            n = self.next_case
            self.next_case += 1
            return n

    def suspects(self):
        with self.lock:
            return list(self.in_flight.values()) + self.recent[::-1]

    def client(self):
        conns = {False: Connection(self.world, False, self.args.reply_timeout),
                 True: Connection(self.world, True, self.args.reply_timeout)}
        while not self.stop.is_set():
            n = self.take()
            if n is None:
                return
            case = make_case(self.world.records, self.ctx, self.args.seed, n)
            self.send(case, conns)
        for c in conns.values():
            c.close()

    def send(self, case, conns):
        """Sends the case and judges its reply; returns the reply, or None when none came."""
        cred = case["credential"]
        headers = [("Content-Type", case.get("content_type", CONTENT_TYPES[0]))]
        kind = cred.replace("cert+", "")
        token = self.world.token(kind) if kind not in ("none", "cert") else None
        if token:
            headers.append(("Authorization", "Bearer " + token))
        path = case["path"]
        if case.get("query_token"):
            path += case["query_token"] + (token or self.world.token("access"))
        self.secrets.note(case)
        conn = conns["cert" in cred]
        with self.service_lock:
            svc = self.world.service  # a restart in progress ends before a request goes out
        began = case["began"] = time.monotonic()
        reply = None
        with self.lock:
            self.in_flight[id(case)] = case
        try:
            reply = conn.request(path, headers, case["body"])
            status = reply.status
            fault = check_reply(case, reply)
            if fault:
                self.findings.add(fault, case, extra={
                    "status": reply.status, "headers": reply.headers,
                    "reply_body": reply.body[:2000].decode("utf-8", "replace")})
        except NoReply as e:
            conn.close()
            status = "none"
            if self.alive(svc):
                self.findings.add(f"no status line: {e}", case)
        except (ssl.SSLError, OSError) as e:
            conn.close()
            status = "connect"
            if self.alive(svc):
                self.findings.add(f"cannot connect: {e}", case)
        finally:
            with self.lock:
                self.in_flight.pop(id(case), None)
                self.recent.append(case)
                del self.recent[:-32]
        took = time.monotonic() - began
        if took > SLOW:
            with self.lock:
                self.slow.append((took, case))
        if self.args.verbose and took > 1:
            print(f"routes: slow: {took:.1f} s on route {case['route']} ({case['made']}, "
                  f"{len(case['body'])} bytes, {cred}) -> {status}", flush=True)
        with self.lock:
            self.sent += 1
            self.statuses[status] = self.statuses.get(status, 0) + 1
            per = self.by_route.setdefault(case["route"], {})
            per[status] = per.get(status, 0) + 1
        return reply

    def alive(self, svc):
        """The service a request went to still runs (a death is a finding of its own, and the
        requests it cut off are its suspects, not findings)."""
        time.sleep(0.05)
        return svc is self.world.service and svc.proc.poll() is None and not self.ending

    # -- the watch over the process, its programs and its files

    def watch(self):
        record_check = 0.0
        while not self.stop.is_set():
            svc = self.world.service
            if svc.proc.poll() is not None:
                self.service_died(svc)
                continue
            self.sample(svc)
            now = time.monotonic()
            if now >= record_check:
                self.check_programs()
                self.secrets.scan(svc, self.findings, self.suspects)
                self.trim_outputs(svc)
                record_check = now + 0.5
            self.stop.wait(0.05)
        self.check_programs()
        self.secrets.scan(self.world.service, self.findings, self.suspects)

    def sample(self, svc):
        own = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
        if own > self.args.max_harness_mib:
            # A fault of the fuzzer itself: it stops before it takes the machine's memory.
            print(f"routes: the fuzzer itself holds {own} MiB; the run stops", flush=True)
            os.kill(os.getpid(), signal.SIGTERM)
            self.stop.set()
            return
        try:
            status = Path(f"/proc/{svc.proc.pid}/status").read_text()
        except OSError:
            return
        fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
        threads = int(fields.get("Threads", "0"))
        rss = int(fields.get("VmRSS", "0 kB").split()[0])
        self.max_threads = max(self.max_threads, threads)
        self.max_rss_kib = max(self.max_rss_kib, rss)
        if threads > self.args.max_threads and "threads" not in self.reported_bound:
            self.reported_bound.add("threads")
            self.findings.add(f"thread bound: {threads} threads (at most {self.args.max_threads})",
                              None, self.suspects())
        if rss > self.args.max_rss_mib * 1024 and "rss" not in self.reported_bound:
            self.reported_bound.add("rss")
            self.findings.add(f"memory bound: {rss // 1024} MiB resident (at most "
                              f"{self.args.max_rss_mib} MiB)", None, self.suspects())
        if self.args.kill_rss_mib and rss > self.args.kill_rss_mib * 1024:
            # Past this the machine itself is at risk: the service is stopped and started again.
            self.findings.add(f"memory runaway: {rss // 1024} MiB resident, service killed",
                              None, self.suspects())
            svc.stop(signal.SIGKILL)

    def service_died(self, svc, restart=True):
        code = svc.proc.returncode
        how = f"signal {-code}" if code < 0 else f"exit status {code}"
        suspects = self.suspects()
        self.findings.add(f"service ended: {how}", suspects[0] if suspects else None, suspects,
                          extra={"stderr_tail": harness.tail(svc.stderr_path, 60),
                                 "log_tail": harness.tail(svc.log_path, 30)})
        if not restart:
            return
        self.restarts += 1
        if self.restarts > self.args.max_restarts:
            print("routes: the service died too often; the run stops", flush=True)
            self.stop.set()
            return
        with self.service_lock:
            self.world.start_service()

    def check_programs(self):
        """Takes the stand-ins' record away under their own lock, and checks every call."""
        d = self.world.kit.dir
        lock = d / ".lock"
        deadline = time.monotonic() + 5
        while True:
            try:
                lock.mkdir()
                break
            except FileExistsError:
                if time.monotonic() > deadline:
                    return
                time.sleep(0.01)
        try:
            record = d / "record"
            data = record.read_bytes() if record.exists() else b""
            record.unlink(missing_ok=True)
        finally:
            lock.rmdir()
        if not data:
            return
        for call in parse_record(data):
            fault = arg_fault(call)
            if fault:
                suspects = self.suspects()
                culprit = likely_source(call, suspects)
                self.findings.add(f"program {fault}", culprit, suspects,
                                  extra={"program": call.name, "args": call.args[:20],
                                         "env": call.env})

    def trim_outputs(self, svc):
        """Keeps the service's log and output files from filling the disk on long runs."""
        for p in (svc.log_path, svc.stdout_path, svc.stderr_path):
            try:
                if p.stat().st_size > self.args.max_log_mib << 20:
                    os.truncate(p, 0)
            except OSError:
                pass

    def go(self):
        watcher = threading.Thread(target=self.watch, daemon=True)
        watcher.start()
        clients = [threading.Thread(target=self.client, daemon=True)
                   for _ in range(self.args.clients)]
        start = time.monotonic()
        for c in clients:
            c.start()
        last = start
        end = None
        while any(c.is_alive() for c in clients):
            now = time.monotonic()
            if end is None and self.args.seconds and now - start >= self.args.seconds:
                self.stop.set()
                end = now
            if end is not None and now - end >= self.args.drain:
                break  # the requests still waiting are listed below, not judged
            for c in clients:
                c.join(0.2)
            if now - last >= 30:
                last = now
                self.progress(start)
        self.stop.set()
        watcher.join(10)
        with self.lock:
            self.ending = True
            waiting = list(self.in_flight.values())
        if self.world.service.proc.poll() is not None:
            self.service_died(self.world.service, restart=False)
        self.progress(start)
        for c in waiting:
            print(f"routes: still waiting at the end: case {c['case']} on route {c['route']} "
                  f"({c['made']}, {len(c['body'])} bytes, {c['credential']}) for "
                  f"{time.monotonic() - c['began']:.0f} s", flush=True)
        for number in sorted(self.by_route):
            counts = " ".join(f"{k}x{v}" for k, v in sorted(self.by_route[number].items(),
                                                            key=lambda kv: str(kv[0])))
            print(f"routes: route {number:2d}: {counts}", flush=True)
        for took, c in sorted(self.slow, key=lambda x: -x[0])[:20]:
            print(f"routes: slow reply: {took:.0f} s for case {c['case']} on route {c['route']} "
                  f"({c['made']}, {len(c['body'])} bytes, {c['credential']})", flush=True)

    def progress(self, start):
        s = self.secrets
        print(f"routes: {self.sent} requests in {time.monotonic() - start:.0f} s, statuses "
              f"{dict(sorted(self.statuses.items(), key=str))}, at most {self.max_threads} "
              f"threads and {self.max_rss_kib // 1024} MiB resident, "
              f"{len(self.findings.summary())} findings; log oracle: {s.markers_sent} secrets "
              f"sent, {s.form_labelled} bodies labelled as a form, {s.query_tokens} query "
              f"tokens, {s.scanned >> 10} KiB of output read", flush=True)


def replay(args, world, findings, files):
    """Sends each reproducer's request to the running service, in order, and checks it."""
    run = Run(args, world, findings)
    conns = {False: Connection(world, False, args.reply_timeout),
             True: Connection(world, True, args.reply_timeout)}
    watcher = threading.Thread(target=run.watch, daemon=True)
    watcher.start()
    for f in files:
        doc = json.loads(Path(f).read_text())
        cases = [doc["case"]] if doc.get("case") else doc.get("in_flight", [])[::-1]
        for c in cases:
            if c["body_b64"] is None:
                print(f"routes: case {c['case']} of seed {c['seed']} has no body in {f}; "
                      f"regenerate it with --seed {c['seed']} --first-case {c['case']} --cases 1",
                      flush=True)
                continue
            case = dict(c, body=base64.b64decode(c["body_b64"]))
            r = run.send(case, conns)
            answer = f"{r.status} {r.body[:300]!r}" if r else "no reply"
            print(f"routes: replayed case {c['case']} of seed {c['seed']} on route "
                  f"{c['route']}: {answer}", flush=True)
    # A program started afterwards shows what the replayed requests left in the environment.
    probe = {"seed": None, "case": None, "route": 15, "path": "/api/v1/config/checkservicestatus",
             "credential": "none", "made": "probe", "body": b'{"service":"pyx-qel-auth.service"}'}
    run.send(probe, conns)
    time.sleep(1)  # the watch looks at the stand-ins' record and the process once more
    run.stop.set()
    watcher.join(10)
    if world.service.proc.poll() is not None:
        run.service_died(world.service)


def in_own_netns(argv):
    """Runs this program again inside a network namespace of its own with only a loopback
    interface; returns its exit status, or None when already inside one."""
    if os.environ.get("QEL_FUZZ_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return None
    if not shutil.which("unshare"):
        return SKIP
    env = dict(os.environ, QEL_FUZZ_NETNS="1")
    try:
        child = subprocess.Popen(["unshare", "--net", "--", sys.executable, __file__] + argv,
                                 env=env)
    except OSError:
        return SKIP
    # A stop of this program (a time-out, Ctrl-C) is passed on, so the run inside stops its
    # servers before it ends.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda s, _: child.send_signal(s))
    return child.wait()


def stop_on_signals():
    """SIGTERM, SIGINT and SIGHUP end the run through its clean-up, even where the shell that
    started it in the background made it ignore SIGINT."""
    def stop(sig, _):
        raise SystemExit(f"routes: stopped by signal {sig}")
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, stop)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--binary", required=True, help="the qelconfiguration program")
    p.add_argument("--records", required=True, help="the fuzz_route_records program")
    p.add_argument("--workdir", required=True, help="work tree; findings/ stays in it")
    p.add_argument("--seconds", type=float, default=0, help="stop after this long (0: no limit)")
    p.add_argument("--cases", type=int, default=0, help="stop after this many cases (0: none)")
    p.add_argument("--seed", type=int, default=None, help="default: from the clock (printed)")
    p.add_argument("--first-case", type=int, default=0)
    p.add_argument("--clients", type=int, default=6, help="requests in flight at once")
    p.add_argument("--reply-timeout", type=float, default=300,
                   help="a request with no reply this long is a finding")
    p.add_argument("--drain", type=float, default=None,
                   help="after --seconds, how long requests in flight may still take before "
                        "the run ends without judging them (default: --reply-timeout)")
    p.add_argument("--max-threads", type=int, default=300)
    p.add_argument("--max-rss-mib", type=int, default=256)
    p.add_argument("--kill-rss-mib", type=int, default=3072,
                   help="past this resident size the service is killed and started again")
    p.add_argument("--max-vm-mib", type=int, default=0,
                   help="address-space limit of the service (0: none; never with ASan)")
    p.add_argument("--max-restarts", type=int, default=20)
    p.add_argument("--max-harness-mib", type=int, default=2048,
                   help="the fuzzer stops when it holds this much memory itself")
    p.add_argument("--max-log-mib", type=int, default=256)
    p.add_argument("--no-zookeeper", dest="zookeeper", action="store_false")
    p.add_argument("--pki", help="PKI directory to use (the reproducers' tokens are signed "
                                 "with its server key); default <workdir>/pki")
    p.add_argument("--keep", action="store_true", help="keep the host tree after the run")
    p.add_argument("--verbose", action="store_true", help="name each request slower than 1 s")
    p.add_argument("--replay", nargs="+", metavar="FILE", help="replay reproducers")
    args = p.parse_args()

    status = in_own_netns(sys.argv[1:])
    if status is not None:
        if status == SKIP:
            print("routes: skipped: no network namespace can be made here", flush=True)
        return status
    stop_on_signals()
    if args.drain is None:
        args.drain = args.reply_timeout
    args.binary = str(Path(args.binary).resolve())
    args.records = str(Path(args.records).resolve())
    if args.seed is None:
        args.seed = int(time.time())
    records = json.loads(subprocess.run([args.records], check=True, capture_output=True,
                                        text=True).stdout)
    print(f"routes: seed {args.seed}, {len(records['routes'])} routes, {args.clients} clients",
          flush=True)
    world = World(args, records)
    findings = Findings(world.work / ("replay-findings" if args.replay else "findings"))
    shutil.rmtree(findings.dir, ignore_errors=True)
    try:
        world.setup()
        if args.replay:
            replay(args, world, findings, args.replay)
        else:
            Run(args, world, findings).go()
    finally:
        world.stop()
        if not args.keep:
            shutil.rmtree(world.work / "run", ignore_errors=True)
    found = findings.summary()
    for f in found:
        print(f"  {f['count']:6d} x {f['what'][:200]}\n           {f['file']}")
    print(f"routes: {len(found)} findings" + (f" in {findings.dir}" if found else ""), flush=True)
    if found and not args.replay:
        print(f"routes: replay one with: {sys.argv[0]} --binary {args.binary} --records "
              f"{args.records} --workdir {world.work} --pki {world.pki} --replay FILE", flush=True)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
