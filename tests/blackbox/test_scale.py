"""The key exchange between two running services and the scale-server routes.

A main server and a scale server run as two processes under host trees of their own, with
certificates of one test CA; the coordination store is a real TLS ZooKeeper read back with kazoo,
keys are checked with openssl, and scale_config.sh is the recording stand-in. The key exchange
always dials port 8105; under a host root the service dials the port named by
QEL_KEYEXCHANGE_PORT instead, which is how the scale server reaches the main server's port here.
"""

import base64
import json
import os
import ssl
import stat
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from types import SimpleNamespace

import jwt
import pytest
from cryptography.hazmat.primitives import serialization

from conftest import CERTS, QEL_ETC, peak_resident, tcp_sockets
from keymaterial import OAEP, unwrap_with_openssl, write_key_pair
from programs import REPLY_WAIT, error_of, plain_error, reset
from servers import ZK_PASSWORD, ZK_USER, zk_acl, zookeeper  # noqa: F401

EXCHANGE = "/api/v1/config/registerscalewithqel"
REGISTER = "/api/v1/config/getservercertsfromqel"
SCALE_CONFIG = "/api/v1/config/updatescaleconfig"
DATASCALE = "/api/v1/config/setdatascaleconfig"
SCRIPT = "opt/velmor/qel/bin/scale_config.sh"
SYSTEM_BUNDLE = "etc/ssl/certs/ca-certificates.crt"
DATASCALE_NODE = "/kandorwell/qel/config/datascale"
SERVERKEY_NODE = DATASCALE_NODE + "/serverkey"
QELKEY_NODE = "/kandorwell/qel/config/qelkey"


def openssl(*args, cwd, stdin=None):
    return subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True,
                          input=stdin).stdout


def issue(d, name, ca_crt, ca_key, eku, san="DNS:localhost,IP:127.0.0.1"):
    """A certificate for a new key, signed by the CA: d/name.crt and d/name.key."""
    (d / f"{name}.ext").write_text(f"subjectAltName={san}\nextendedKeyUsage={eku}\n"
                                   "basicConstraints=CA:FALSE\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out",
            f"{name}.csr", "-subj", f"/CN={name}", cwd=d)
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", str(ca_crt), "-CAkey", str(ca_key),
            "-CAserial", "serial.srl", "-CAcreateserial", "-out", f"{name}.crt", "-days", "30",
            "-extfile", f"{name}.ext", cwd=d)
    return d / f"{name}.crt", d / f"{name}.key"


def token(key_path):
    now = int(time.time())
    claims = {"jti": "t", "type": "uauth", "iss": "qel", "iat": now, "exp": now + 120,
              "sub": "cn=tester", "roles": "executeadmin", "uid": ""}
    return {"Authorization": "Bearer " + jwt.encode(claims, key_path.read_text(),
                                                    algorithm="RS256")}


def pkcs1_der(pem_path):
    return base64.b64decode("".join(
        line for line in pem_path.read_text().splitlines() if not line.startswith("-----")))


class Peer:
    """A main-server stand-in: answers the key-exchange path with the scripted replies in turn
    and records each request, with whether a verified client certificate came. A reply is
    (status, body), or a function given the peer and the socket's writer that sends what it
    likes; the connection closes after it. stall() holds a reply until the peer closes."""

    def __init__(self, cert, key, ca):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(str(cert), str(key))
        ctx.load_verify_locations(str(ca))
        ctx.verify_mode = ssl.CERT_OPTIONAL
        self.replies = []
        self.requests = []
        self.released = threading.Event()
        peer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                peer.requests.append(SimpleNamespace(
                    path=self.path, headers=self.headers, body=body,
                    client_cert=bool(self.connection.getpeercert())))
                reply = peer.replies.pop(0) if peer.replies else (500, b"")
                if callable(reply):
                    self.close_connection = True
                    try:
                        reply(peer, self.wfile)
                    except OSError:  # the client went
                        pass
                    return
                status, reply = reply
                self.send_response(status)
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stall(self):
        self.released.wait()

    def close(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture(scope="module")
def env(module_service, tmp_path_factory, pki, zookeeper):  # noqa: F811
    certs = tmp_path_factory.mktemp("scale") / "certs"
    certs.mkdir()
    # The scale server's one certificate names server authentication only, as the product's do.
    scale_crt, scale_key = issue(certs, "scale", pki / "ca.crt", pki / "ca.key", "serverAuth")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "other-ca.key", "-out",
            "other-ca.crt", "-days", "30", "-subj", "/CN=Other CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=certs)
    other = issue(certs, "other", certs / "other-ca.crt", certs / "other-ca.key", "clientAuth")
    digest = f"user={ZK_USER}\npassword={ZK_PASSWORD}\n"

    # The main server: a key pair and the product key wrapped under it in "qelkey".
    main = module_service("main", record=())
    main.host.write(QEL_ETC + "/zkdigest.config", digest, mode=0o600)
    main_pair = write_key_pair(main.host)
    qel_key = os.urandom(32)
    zookeeper.ensure_path("/kandorwell/qel/config", acl=zk_acl())
    wrapped = main_pair.public_key().encrypt(qel_key, OAEP)
    if zookeeper.exists(QELKEY_NODE):
        zookeeper.set(QELKEY_NODE, wrapped)
    else:
        zookeeper.create(QELKEY_NODE, wrapped, acl=zk_acl())
    main.kit.install_at(main.host.path(SCRIPT))

    def scale_server(name, port, trust, own=(scale_crt, scale_key)):
        m = module_service(name, record=())
        m.host.write(CERTS + "/servercert.pem", own[0].read_text())
        m.host.write(CERTS + "/serverkey.pem", own[1].read_text())
        m.host.write(SYSTEM_BUNDLE, trust.read_text())
        m.kit.install_at(m.host.path(SCRIPT))
        svc = m.start(env={"QEL_KEYEXCHANGE_PORT": str(port)})
        svc.kit = m.kit
        return svc

    # Every service started is stopped by module_service, also when a later part fails.
    peer = Peer(pki / "server.crt", pki / "server.key", pki / "ca.crt")
    try:
        main_svc = main.start()
        yield SimpleNamespace(
            pki=pki, zk=zookeeper, certs=certs, main=main_svc, main_kit=main.kit, qel_key=qel_key,
            scale_auth=token(scale_key), main_auth=token(pki / "server.key"),
            client=(str(scale_crt), str(scale_key)), other_client=tuple(map(str, other)),
            scale=scale_server("scale", main_svc.port, pki / "ca.crt"),
            # A scale server that trusts only another CA, calling the real main server.
            untrusting=scale_server("untrusting", main_svc.port, certs / "other-ca.crt"),
            # A scale server calling the stand-in, with the test PKI's certificate for both
            # authentications (Python's TLS server checks a client certificate's key usage).
            peer=peer, peered=scale_server("peered", peer.port, pki / "ca.crt",
                                           (pki / "server.crt", pki / "server.key")))
    finally:
        peer.close()


@pytest.fixture
def e(env):
    for kit, host in ((env.main_kit, env.main.host_root), (env.scale.kit, env.scale.host_root),
                      (env.untrusting.kit, env.untrusting.host_root),
                      (env.peered.kit, env.peered.host_root)):
        reset(kit)
        kit.install_at(host.path(SCRIPT))
    env.peer.replies.clear()
    env.peer.requests.clear()
    return env


def serverkeys(e):
    return set(e.zk.get_children(SERVERKEY_NODE)) if e.zk.exists(SERVERKEY_NODE) else set()


def exchange(e, body, cert=True, **kw):
    return e.main.post(EXCHANGE, json=body, cert=e.client if cert else None, timeout=REPLY_WAIT,
                       **kw)


def register(svc, e, body):
    auth = e.main_auth if svc is e.peered else e.scale_auth
    return svc.post(REGISTER, json=body, headers=auth, timeout=REPLY_WAIT)


def test_whole_key_exchange(e):
    before = serverkeys(e)
    r = register(e.scale, e, {"zk_uri": e.zk.uri, "qelserver": "localhost", "cn": "ignored",
                              "updatelocalcert": True})
    assert (r.status_code, r.content) == (200, b""), r.text

    # The scale server made its key pair, as PKCS #1 files of mode 0640.
    certs = e.scale.host_root.path(CERTS)
    private_pem, public_pem = certs / "eprivatekey.pem", certs / "epublickey.pem"
    assert private_pem.read_text().startswith("-----BEGIN RSA PRIVATE KEY-----\n")
    assert public_pem.read_text().startswith("-----BEGIN RSA PUBLIC KEY-----\n")
    assert stat.S_IMODE(private_pem.stat().st_mode) == 0o640

    # One new copy, which only the scale server's private key unwraps: to the main server's key.
    added = serverkeys(e) - before
    assert len(added) == 1
    uuid = added.pop()
    data, _ = e.zk.get(f"{SERVERKEY_NODE}/{uuid}")
    assert unwrap_with_openssl(private_pem, data, e.certs) == e.qel_key
    assert e.scale.kit.args("scale_config.sh") == [["-type", "config", "-uuid", uuid]]
    assert e.main_kit.calls() == []
    assert f"Zookeeper URI:: {e.zk.uri}\n" in e.main.stdout_text()

    # A second registration reuses the key pair and adds another copy under another UUID.
    private_before = private_pem.read_bytes()
    reset(e.scale.kit)
    r = register(e.scale, e, {"zk_uri": e.zk.uri, "qelserver": "127.0.0.1"})
    assert r.status_code == 200, r.text
    second = serverkeys(e) - before - {uuid}
    assert len(second) == 1
    assert private_pem.read_bytes() == private_before
    assert e.scale.kit.args("scale_config.sh") == [["-type", "config", "-uuid", second.pop()]]


def test_main_server_end(e):
    key = pkcs1_der(e.main.host_root.path(CERTS + "/epublickey.pem"))
    good = {"zk_uri": e.zk.uri, "key": base64.b64encode(key).decode(), "configured": False,
            "uuid": ""}

    # The product key goes only to a peer with a verified client certificate.
    before = serverkeys(e)
    for cert in (None, e.other_client):
        for body in (good, dict(good, configured=True)):
            r = e.main.post(EXCHANGE, json=body, cert=cert, timeout=REPLY_WAIT)
            assert r.status_code == 401, r.text
            assert error_of(r)[0] == "ErrAccessDenied"
    r = exchange(e, dict(good, configured=True, zk_uri="127.0.0.1:1"))
    assert (r.status_code, r.content) == (200, b"")
    assert serverkeys(e) == before
    assert "Zookeeper URI:: 127.0.0.1:1" not in e.main.stdout_text()

    # Two registrations of one key: two copies under two UUIDs, each a JSON line.
    uuids = []
    for _ in range(2):
        r = exchange(e, good)
        assert r.status_code == 200, r.text
        assert r.headers["Content-Type"] == "application/json; charset=UTF-8"
        assert r.content.endswith(b"\n") and list(r.json()) == ["uuid"]
        uuids.append(r.json()["uuid"])
    assert uuids[0] != uuids[1]
    assert serverkeys(e) - before == set(uuids)
    private = e.main.host_root.path(CERTS + "/eprivatekey.pem")
    data, _ = e.zk.get(f"{SERVERKEY_NODE}/{uuids[0]}")
    assert unwrap_with_openssl(private, data, e.certs) == e.qel_key

    # A key that is no Base64, or Base64 of something other than a PKCS #1 public key.
    spki = serialization.load_pem_public_key(
        e.main.host_root.path(CERTS + "/epublickey.pem").read_bytes()).public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    cases = [
        ("not-base64!", "Error while decoding the certificate info request",
         "illegal base64 data at input byte 3"),
        (base64.b64encode(b"garbage").decode(), "Failed to parse public key", "asn1:"),
        (base64.b64encode(spki).decode(), "Failed to parse public key",
         "use ParsePKIXPublicKey instead"),
        ("", "Failed to parse public key", ""),
    ]
    for value, message, cause in cases:
        r = exchange(e, dict(good, key=value))
        assert r.status_code == 500, value
        code, _, detail = error_of(r)
        assert code == "ErrInternalError" and detail.startswith(message), (value, detail)
        assert cause in detail, (value, detail)
    assert serverkeys(e) - before == set(uuids)


def store_connections(pid, port):
    """How many established TCP connections process pid holds to the local port."""
    return sum(1 for fields in tcp_sockets(pid)
               if fields[3] == "01" and int(fields[2].rsplit(":", 1)[1], 16) == port)


def test_main_server_end_without_a_store_of_its_own(e):
    """A main server started without a store address uses the request's, for that request
    alone: no address, connection or key stays for the next one."""
    key = pkcs1_der(e.main.host_root.path(CERTS + "/epublickey.pem"))
    good = {"zk_uri": e.zk.uri, "key": base64.b64encode(key).decode(), "configured": False,
            "uuid": ""}
    before = serverkeys(e)
    r = exchange(e, good)
    assert r.status_code == 200, r.text
    assert serverkeys(e) - before == {r.json()["uuid"]}
    assert f"Zookeeper URI:: {e.zk.uri}\n" in e.main.stdout_text()
    deadline = time.monotonic() + 10
    while store_connections(e.main.proc.pid, e.zk.port) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert store_connections(e.main.proc.pid, e.zk.port) == 0

    # The next request that names no store finds none.
    r = exchange(e, dict(good, zk_uri=""))
    assert r.status_code == 500, r.text
    assert "Invalid ZK details" in error_of(r)[2], r.text
    # Control: naming the store again works again.
    r = exchange(e, good)
    assert r.status_code == 200, r.text
    assert r.json()["uuid"] in serverkeys(e)


def test_scale_server_end_against_a_stand_in(e):
    canonical = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0"
    e.peer.replies = [(200, json.dumps({"uuid": canonical}).encode() + b"\n")]
    r = register(e.peered, e, {"zk_uri": "zk1:2281,zk2:2281", "qelserver": "127.0.0.1"})
    assert r.status_code == 200, r.text
    assert e.peered.kit.args("scale_config.sh") == [["-type", "config", "-uuid", canonical]]

    # What goes on the wire: the compact request, no token, the service's client certificate.
    (req,) = e.peer.requests
    assert req.path == EXCHANGE
    assert req.headers["Content-Type"] == "application/json; charset=UTF-8"
    assert "Authorization" not in req.headers
    assert req.client_cert
    key = pkcs1_der(e.peered.host_root.path(CERTS + "/epublickey.pem"))
    assert req.body == json.dumps(
        {"zk_uri": "zk1:2281,zk2:2281", "key": base64.b64encode(key).decode(),
         "configured": False, "uuid": ""}, separators=(",", ":")).encode()

    # Replies that must not reach the script.
    cases = [
        ((500, b'{"error":{"code":"ErrInternalError"}}'), "ErrContactingPolicyFailed",
         "Unable to fetch values from service"),
        ((401, b""), "ErrContactingPolicyFailed", "Unable to fetch values from service"),
        ((200, b"not json"), "ErrInternalError",
         "Error while decoding the certificate response, invalid character"),
        ((200, b""), "ErrInternalError", "Error while decoding the certificate response, EOF"),
        ((200, b'{"uuid":"../../../etc/x"}'), "ErrInternalError",
         "Error while decoding the certificate response"),
        ((200, json.dumps({"uuid": canonical + " -zk_uri x"}).encode()), "ErrInternalError",
         "Error while decoding the certificate response"),
        ((200, json.dumps({"uuid": canonical.upper()}).encode()), "ErrInternalError",
         "Error while decoding the certificate response"),
    ]
    for reply, code, detail in cases:
        reset(e.peered.kit)
        e.peer.replies = [reply]
        r = register(e.peered, e, {"zk_uri": "", "qelserver": "127.0.0.1"})
        assert r.status_code == 500, reply
        got = error_of(r)
        assert got[0] == code and got[2].startswith(detail), (reply, got)
        assert e.peered.kit.calls() == [], reply

    # A good reply, but no script to run.
    script = e.peered.host_root.path(SCRIPT)
    script.unlink()
    e.peer.replies = [(200, json.dumps({"uuid": canonical}).encode())]
    r = register(e.peered, e, {"zk_uri": "", "qelserver": "127.0.0.1"})
    assert plain_error(r) == f"stat {script}: no such file or directory"


MIB = 1 << 20
REPLY_BOUND = "net/http: server response body exceeded 1048576 bytes; aborted"


def sends(data, stall=False):
    """A raw reply: the bytes, then the connection held open (stall) or closed."""
    def reply(peer, out):
        out.write(data)
        if stall:
            peer.stall()
    return reply


def test_scale_server_end_against_hostile_peers(e):
    canonical = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0"
    post = "Unable to fetch values from service, Post \"https://127.0.0.1:%d%s\": " % (
        e.peer.port, EXCHANGE)
    decode = "Error while decoding the certificate response, "
    # Each would hold the request until the exchange's 300 s time-out, past the test's wait,
    # or make the service read without end, were the status not looked at first and the
    # reply not bounded.
    cases = [
        ("500, its body cut short", sends(b"HTTP/1.1 500 Internal Server Error\r\n"
                                          b"Content-Length: 1000\r\n\r\n{\"error\":", stall=True),
         "ErrContactingPolicyFailed", "Unable to fetch values from service", True),
        ("401 announcing a gigabyte", sends(b"HTTP/1.1 401 Unauthorized\r\n"
                                            b"Content-Length: 1073741824\r\n\r\n", stall=True),
         "ErrContactingPolicyFailed", "Unable to fetch values from service", True),
        ("200 announcing past 1 MiB, then nothing", sends(
            b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n{" % (MIB + 1), stall=True),
         "ErrInternalError", decode + REPLY_BOUND, True),
        ("garbage for a status line", sends(b"\x00\x7fELF garbage\r\n\r\n{}"),
         "ErrContactingPolicyFailed", post, False),
        ("2 MB of header fields", sends(b"HTTP/1.1 200 OK\r\n" +
                                            b"X-Filler: %s\r\n" % (b"x" * 1000) * 2000),
         "ErrContactingPolicyFailed",
         post + "net/http: server response headers exceeded 65536 bytes; aborted", True),
    ]
    for name, reply, code, detail, exact in cases:
        reset(e.peered.kit)
        e.peer.replies = [reply]
        r = register(e.peered, e, {"zk_uri": "", "qelserver": "127.0.0.1"})
        assert r.status_code == 500, name
        got = error_of(r)
        assert got[0] == code, (name, got)
        assert got[2] == detail if exact else got[2].startswith(detail), (name, got)
        assert e.peered.kit.calls() == [], name

    # A body without end: the service stops reading at the bound and its memory stays small.
    def endless(peer, out):
        out.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n")
        chunk = b" " * 65536
        while peer.sent < 256 * MIB:
            out.write(chunk)
            peer.sent += len(chunk)

    e.peer.sent = 0
    peak = peak_resident(e.peered.proc.pid)
    e.peer.replies = [endless]
    r = register(e.peered, e, {"zk_uri": "", "qelserver": "127.0.0.1"})
    assert error_of(r)[:1] + error_of(r)[2:] == ("ErrInternalError", decode + REPLY_BOUND)
    # What the peer got out before the service closed: the bound and the sockets' buffers.
    assert e.peer.sent < 32 * MIB
    assert peak_resident(e.peered.proc.pid) - peak < 64 * MIB
    assert e.peered.kit.calls() == []

    # A reply of exactly the bound is read whole.
    answer = json.dumps({"uuid": canonical}).encode()
    e.peer.replies = [(200, b" " * (MIB - len(answer)) + answer)]
    r = register(e.peered, e, {"zk_uri": "", "qelserver": "127.0.0.1"})
    assert r.status_code == 200, r.text
    assert e.peered.kit.args("scale_config.sh") == [["-type", "config", "-uuid", canonical]]


def test_scale_server_refusals(e):
    # A main server whose certificate the system trust anchors do not know.
    r = register(e.untrusting, e, {"zk_uri": e.zk.uri, "qelserver": "localhost"})
    assert r.status_code == 500
    code, _, detail = error_of(r)
    assert code == "ErrContactingPolicyFailed"
    assert "x509: certificate signed by unknown authority" in detail
    assert e.untrusting.kit.calls() == []

    # A "qelserver" that would change the URL beyond its host: refused before anything is sent.
    for server in ("", "127.0.0.1/x?", "user@127.0.0.1", "127.0.0.1:1", "127.0.0.1#x",
                   "127.0.0.1 x", "[::1]", "127.0.0.1\n", "%31"):
        r = register(e.peered, e, {"zk_uri": "", "qelserver": server})
        assert r.status_code == 400, server
        assert error_of(r)[0] == "ErrInvalidInput"
    assert e.peer.requests == [] and e.peered.kit.calls() == []

    # Bodies that do not decode.
    for body in (b"", b"[1]", b'{"updatelocalcert": "yes"}'):
        r = e.peered.post(REGISTER, data=body, headers=e.main_auth, timeout=REPLY_WAIT)
        assert r.status_code == 500
        assert error_of(r)[:2] == ("ErrInternalError", "An internal error occurred")
        assert error_of(r)[2].startswith("Error while decoding the certificate request, ")
    assert e.peer.requests == []


def test_scale_configuration_script(e):
    h = e.main.host_root
    r = e.main.post(SCALE_CONFIG, json={}, headers=e.main_auth, timeout=REPLY_WAIT)
    assert (r.status_code, r.content) == (200, b""), r.text
    r = e.main.post(SCALE_CONFIG, headers=e.main_auth, timeout=REPLY_WAIT, json={
        "qelserver": "q", "zkUri": "z1:2181", "gw_ext": "ge", "gw_server": "gs",
        "data_ext": "de", "data_server": "ds", "server_ip": "not passed"})
    assert r.status_code == 200, r.text
    calls = e.main_kit.calls("scale_config.sh")
    assert calls[0].path == str(h.path(SCRIPT))
    assert calls[0].args == ["-type", "config", "-zk_uri", "", "-qel_server", "", "-gw_external",
                             "", "-gw_server", "", "-data_external", "", "-data_server", ""]
    assert calls[1].args == ["-type", "config", "-zk_uri", "z1:2181", "-qel_server", "q",
                             "-gw_external", "ge", "-gw_server", "gs", "-data_external", "de",
                             "-data_server", "ds"]

    # The script failing: its standard-error text is the message, the run error the cause.
    script = h.path(SCRIPT)
    cases = [
        (dict(err="bad zk\n", status=3), "bad zk\n, exit status 3"),
        (dict(kill="KILL"), ", signal: killed"),
    ]
    for answer, detail in cases:
        reset(e.main_kit)
        e.main_kit.answer("scale_config.sh", **answer)
        r = e.main.post(SCALE_CONFIG, json={}, headers=e.main_auth, timeout=REPLY_WAIT)
        assert r.status_code == 500
        assert error_of(r) == ("ErrInternalError", "An internal error occurred", detail)
    reset(e.main_kit)
    os.chmod(script, 0o644)
    r = e.main.post(SCALE_CONFIG, json={}, headers=e.main_auth, timeout=REPLY_WAIT)
    assert error_of(r) == ("ErrInternalError", "An internal error occurred",
                           f", fork/exec {script}: permission denied")
    script.unlink()
    r = e.main.post(SCALE_CONFIG, json={}, headers=e.main_auth, timeout=REPLY_WAIT)
    assert plain_error(r) == f"stat {script}: no such file or directory"
    e.main_kit.install_at(script)

    r = e.main.post(SCALE_CONFIG, data=b"{", headers=e.main_auth, timeout=REPLY_WAIT)
    assert error_of(r) == ("ErrInternalError", "An internal error occurred", ", unexpected EOF")


def test_data_scale_records(e):
    def post(body):
        return e.main.post(DATASCALE, json=dict(body, zkUri=e.zk.uri), headers=e.main_auth,
                           timeout=REPLY_WAIT)

    for server in ("s1", "s2", "s1"):
        r = post({"server_uri": server, "gateway_uri": "gw1", "health": "ok"})
        assert (r.status_code, r.content) == (200, b""), r.text
    data, _ = e.zk.get(DATASCALE_NODE + "/datagateways/gw1")
    assert json.loads(data) == ["s1", "s2", "s1"]
    assert not e.zk.exists(DATASCALE_NODE + "/dataservers/s1")

    r = post({"server_uri": "ds1", "health": "green", "agents": ["a1", "a2"]})
    assert r.status_code == 200, r.text
    data, _ = e.zk.get(DATASCALE_NODE + "/dataservers/ds1")
    assert data == b'{"server_uri":"ds1","health":"green","gateway_uri":"","agents":["a1","a2"]}'

    # A name that would leave its parent node is refused.
    for body in ({"server_uri": "../../x"}, {"server_uri": "s3", "gateway_uri": "a/b"}):
        r = post(body)
        assert r.status_code == 500
        assert error_of(r)[0] == "ErrConfigWriteFailed"
    assert e.zk.get_children(DATASCALE_NODE + "/datagateways") == ["gw1"]

    r = e.main.post(DATASCALE, data=b'{"agents": "a1"}', headers=e.main_auth, timeout=REPLY_WAIT)
    assert r.status_code == 400
    assert error_of(r)[:2] == ("ErrInvalidInputFormat", "Input data format is invalid")
