"""HTTPS listener: start-up failures, TLS settings, security headers, origin rule, CORS,
time-outs and the server's own limits."""

import itertools
import re
import socket
import ssl
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import CERTS, QEL_ETC, ROOT_CAS
from tokens import bearer

DATE = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
API = "/api/v1/config/"


def sign_cert(pki, out_dir, sans, cn="localhost", issuer=None,
              extensions="basicConstraints=CA:FALSE\n"):
    """A certificate with the given subjectAltName (none when empty), signed by issuer (the
    directory of a ca.crt and ca.key; the test CA when not given). Returns (certificate, key)
    as PEM texts; out_dir keeps them as c.pem and k.pem."""
    out_dir.mkdir(parents=True, exist_ok=True)
    issuer = issuer or pki
    key, csr, crt, ext = (out_dir / n for n in ("k.pem", "c.csr", "c.pem", "ext.cnf"))
    q = dict(check=True, capture_output=True)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
                    "-out", str(csr), "-subj", f"/CN={cn}"], **q)
    ext.write_text((f"subjectAltName={sans}\n" if sans else "") + extensions)
    subprocess.run(["openssl", "x509", "-req", "-in", str(csr), "-CA", str(issuer / "ca.crt"),
                    "-CAkey", str(issuer / "ca.key"), "-CAcreateserial", "-out", str(crt),
                    "-days", "2", "-extfile", str(ext)], **q)
    return crt.read_text(), key.read_text()


# --- start-up failures ------------------------------------------------------------------

def test_missing_server_certificate(host_root, start_service):
    host_root.remove(CERTS + "/servercert.pem")
    svc = start_service(host_root, wait=False)
    assert svc.wait_exit() == 1
    path = host_root.path(CERTS + "/servercert.pem")
    assert re.fullmatch(DATE + f"Failed to parse server certificate: open {path}: "
                        "no such file or directory\n", svc.stderr_text())
    assert "HTTPs listener" not in svc.log_text()


@pytest.mark.parametrize("content", [
    "key first\n{key}{cert}",
    "not a certificate at all\n",
])
def test_certificate_file_whose_first_block_is_no_certificate(host_root, start_service,
                                                              content):
    cert = (host_root.pki / "server.crt").read_text()
    key = (host_root.pki / "server.key").read_text()
    host_root.write(CERTS + "/servercert.pem", content.format(key=key, cert=cert))
    svc = start_service(host_root, wait=False)
    assert svc.wait_exit() == 1
    assert svc.stderr_text().endswith(
        "Failed to parse server certificate: failed to decode PEM certificate\n")


def test_key_that_does_not_match_the_certificate(host_root, start_service):
    host_root.write(CERTS + "/serverkey.pem", (host_root.pki / "client.key").read_text())
    svc = start_service(host_root, wait=False)
    assert svc.wait_exit() == 1
    log = svc.log_text()
    assert ("Error while starting secure Confguration Service listener" in log
            or "Failed to read certificates" in log)
    assert re.fullmatch(DATE + r"(Failed to read certificates|Error while starting secure "
                        r"Confguration Service listener)[^\n]*: [^\n]+\n", svc.stderr_text())


def test_missing_key(host_root, start_service):
    host_root.remove(CERTS + "/serverkey.pem")
    svc = start_service(host_root, wait=False)
    assert svc.wait_exit() == 1
    log = svc.log_text()
    assert ("Error while starting secure Confguration Service listener" in log
            or "Failed to read certificates" in log)
    cert, key = host_root.path(CERTS + "/servercert.pem"), host_root.path(CERTS + "/serverkey.pem")
    assert re.fullmatch(DATE + re.escape(f"Failed to read certificates {cert}: "
                                         "ErrConfigWriteFailed: Failed to read private key, "
                                         f"open {key}: no such file or directory") + "\n",
                        svc.stderr_text()), svc.stderr_text()


def test_missing_ca_directory(host_root, start_service):
    host_root.remove(ROOT_CAS)
    svc = start_service(host_root, wait=False)
    assert svc.wait_exit() == 1
    ca_dir = str(host_root.path(ROOT_CAS)) + "/"
    log = svc.log_text()
    assert f'msg="Failed to read rootCAs from directory {ca_dir}"' in log
    assert (f'msg="Error while starting configuration service: open {ca_dir}: '
            'no such file or directory"') in log
    assert re.fullmatch(DATE + re.escape(f"Failed to read rootCAs from directory {ca_dir}: "
                                         f"open {ca_dir}: no such file or directory") + "\n",
                        svc.stderr_text()), svc.stderr_text()


def test_empty_ca_directory(host_root, start_service):
    host_root.remove(ROOT_CAS + "/SSCert.pem")
    svc = start_service(host_root, wait=False)
    assert svc.wait_exit() == 1
    ca_dir = str(host_root.path(ROOT_CAS)) + "/"
    assert f'level=fatal msg="No root CA files in rootdir -  {ca_dir}"' in svc.log_text()
    assert re.fullmatch(DATE + re.escape(f"No root CA files in rootdir -  {ca_dir}") + "\n",
                        svc.stderr_text()), svc.stderr_text()


def test_unreadable_ca_entries_are_skipped(host_root, start_service):
    host_root.remove(ROOT_CAS + "/SSCert.pem")
    host_root.path(ROOT_CAS + "/adir").mkdir()
    host_root.path(ROOT_CAS + "/dangling").symlink_to("/nonexistent/ca.pem")
    host_root.write(ROOT_CAS + "/notpem.txt", "no certificate here\n")
    svc = start_service(host_root)
    log = svc.log_text()
    for name in ("adir", "dangling"):
        assert f'msg="Error while reading ca certificate from certs/rootCAs/{name}"' in log
    assert "notpem.txt" not in log
    assert svc.get("/").status_code == 200


@pytest.mark.parametrize("port,cause", [
    ("in-use", "bind: address already in use"),
    ("nosuchservice", "lookup tcp/nosuchservice: unknown port"),
    ("99999", "address 99999: invalid port"),
])
def test_listener_that_cannot_start(host_root, start_service, port, cause):
    blocker = socket.socket(socket.AF_INET6)
    blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    blocker.bind(("::", 0))
    blocker.listen()
    value = str(blocker.getsockname()[1]) if port == "in-use" else port
    try:
        svc = start_service(host_root, ["-port", value], wait=False)
        assert svc.wait_exit() == 1
        log = svc.log_text()
        assert 'msg="Waiting for Shutdown signal"' in log or "listener" in log
        assert 'level=fatal msg="Error while starting secure Confguration Service listener"' in log
        assert re.fullmatch(DATE + re.escape("Error while starting secure Confguration Service "
                                             f"listener: listen tcp :{value}: {cause}") + "\n",
                            svc.stderr_text()), svc.stderr_text()
    finally:
        blocker.close()


@pytest.mark.parametrize("in_file", [True, False])
def test_the_certificate_file_is_sent_as_the_chain(host_root, start_service, tmp_path, in_file):
    """A server certificate issued by an intermediate CA. With the file holding both, a client
    that trusts only the test CA verifies the server: the file's later certificates are sent.
    With the intermediate only among the client CAs (rootCAs), the file's leaf alone is sent:
    the chain is never completed from that store."""
    sub = tmp_path / "sub"
    sub_crt, sub_key = sign_cert(host_root.pki, sub, "", cn="Test Sub CA", extensions=(
        "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"))
    (sub / "ca.crt").write_text(sub_crt)
    (sub / "ca.key").write_text(sub_key)
    cert, key = sign_cert(host_root.pki, tmp_path / "leaf", "DNS:localhost,IP:127.0.0.1",
                          issuer=sub)
    host_root.write(CERTS + "/servercert.pem", cert + (sub_crt if in_file else ""))
    host_root.write(CERTS + "/serverkey.pem", key)
    if not in_file:
        host_root.write(ROOT_CAS + "/sub.pem", sub_crt)
    svc = start_service(host_root, wait=False)
    if not in_file:
        svc.ssl_context.load_verify_locations(cadata=sub_crt)  # to see it answer
    svc.wait_ready()
    code, out = s_client(svc, "-showcerts")
    assert out.count("-----BEGIN CERTIFICATE-----") == (2 if in_file else 1), out
    if in_file:
        assert code == 0 and "Verify return code: 0 (ok)" in out, out
        assert "depth=1 CN = Test Sub CA" in out, out
    else:
        assert "Verify return code: 21 (unable to verify the first certificate)" in out, out


def test_missing_cipher_config_keeps_the_defaults(host_root, start_service):
    host_root.remove(QEL_ETC + "/cipher.config")
    svc = start_service(host_root)
    assert 'level=error msg="Error while getting cipher suit"' in svc.log_text()
    assert svc.stdout_text().startswith("Error reading config file open ")
    assert svc.get("/").status_code == 200


# --- security headers ---------------------------------------------------------------------

HSTS = "max-age=31536000; includeSubDomains; preload"
ORIGIN = "https://localhost:4200"


@pytest.mark.parametrize("kind,method,path,headers,status", [
    ("route", "POST", API + "createservercerts", "token", 200),
    ("error document", "POST", API + "qelconfigstatus", {}, None),
    ("strict-slash redirect", "POST", API + "createservercerts/", {}, 301),
    ("static file", "GET", "/", {}, 200),
    ("fallback page", "GET", "/nothing", {}, 200),
    ("preflight", "OPTIONS", "/", {"Origin": ORIGIN, "Access-Control-Request-Method": "PUT"}, 200),
    ("refused preflight", "OPTIONS", "/", {"Origin": ORIGIN}, 400),
    ("no-origin OPTIONS", "OPTIONS", "/", {}, 200),
    ("cross-origin route", "POST", API + "createservercerts", "token+origin", 200),
])
def test_security_headers_on_every_kind_of_reply(service, kind, method, path, headers, status):
    if headers == "token":
        headers = bearer(service.host_root)
    elif headers == "token+origin":
        headers = dict(bearer(service.host_root), Origin=ORIGIN)
    r = service.request(method, path, headers=headers)
    if status is not None:
        assert r.status_code == status, kind
    else:
        assert r.status_code >= 400 and "error" in r.json()
    assert r.headers["Strict-Transport-Security"] == HSTS
    assert r.headers["X-Frame-Options"] == "SAMEORIGIN"
    assert "X-Frame-Options: SAMEORIGIN" in service.raw(
        f"{method} {path} HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n".encode()
    ).raw.decode("latin-1")


# --- CORS table ---------------------------------------------------------------------------

@pytest.mark.parametrize("method,headers,status,body_is_empty,acao,acam", [
    ("GET", {}, 200, False, None, None),
    ("GET", {"Origin": "https://evil.example"}, 200, False, None, None),
    ("OPTIONS", {}, 200, True, None, None),
    ("OPTIONS", {"Origin": "https://evil.example", "Access-Control-Request-Method": "PUT"},
     200, True, None, None),
    ("OPTIONS", {"Origin": ORIGIN}, 400, True, None, None),
    ("OPTIONS", {"Origin": ORIGIN, "Access-Control-Request-Method": "PATCH"}, 405, True,
     None, None),
    ("OPTIONS", {"Origin": ORIGIN, "Access-Control-Request-Method": "put"}, 405, True,
     None, None),
    ("OPTIONS", {"Origin": ORIGIN, "Access-Control-Request-Method": ""}, 405, True, None, None),
    ("OPTIONS", {"Origin": ORIGIN, "Access-Control-Request-Method": "POST",
                 "Access-Control-Request-Headers": "Authorization"}, 403, True, None, None),
    ("OPTIONS", {"Origin": ORIGIN, "Access-Control-Request-Method": "POST",
                 "Access-Control-Request-Headers": "content-type"}, 403, True, None, None),
    ("OPTIONS", {"Origin": ORIGIN, "Access-Control-Request-Method": "POST",
                 "Access-Control-Request-Headers": "accept, ,Origin ,accept-language "},
     200, True, ORIGIN, None),
    ("OPTIONS", {"Origin": ORIGIN, "Access-Control-Request-Method": "DELETE"}, 200, True,
     ORIGIN, "DELETE"),
    ("OPTIONS", {"Origin": ORIGIN, "Access-Control-Request-Method": "GET"}, 200, True,
     ORIGIN, None),
    ("GET", {"Origin": ORIGIN}, 200, False, ORIGIN, None),
])
def test_cors_table(service, method, headers, status, body_is_empty, acao, acam):
    r = service.request(method, "/", headers=headers)
    assert r.status_code == status
    assert (r.content == b"") == body_is_empty
    assert r.headers.get("Access-Control-Allow-Origin") == acao
    assert r.headers.get("Access-Control-Allow-Methods") == acam
    assert r.headers.get("Access-Control-Allow-Credentials") == ("true" if acao else None)
    assert "Vary" not in r.headers and "Access-Control-Max-Age" not in r.headers


@pytest.fixture(scope="module")
def named_service(module_service, pki):
    """A service whose certificate names a capitalised DNS name and a lower-case one."""
    m = module_service("named")
    cert, key = sign_cert(pki, m.base / "cert",
                          "DNS:MyHost.Example,DNS:other.example,DNS:localhost,"
                          "IP:127.0.0.1,IP:::1,IP:fd00::12", cn="common-name.example")
    m.host.write(CERTS + "/servercert.pem", cert)
    m.host.write(CERTS + "/serverkey.pem", key)
    return m.start()


@pytest.mark.parametrize("origin,allowed", [
    ("https://localhost", True),
    ("http://LOCALHOST:1", True),
    ("https://other.example:9443", True),
    ("HTTPS://OTHER.EXAMPLE", True),
    ("wss://other.example/path?q#f", True),
    ("https://common-name.example", True),
    ("https://127.0.0.1:8443", True),
    ("https://[::1]:1", True),
    ("https://[::1]", True),
    ("https://[fd00::12]", True),
    ("https://[FD00::12]", True),
    ("https://[fd00:0:0:0:0:0:0:12]", False),
    ("https://myhost.example", False),  # a capitalised certificate name never matches
    ("https://MyHost.Example", False),
    ("null", False),
    ("localhost:4200", False),
    ("https://127.0.0.2", False),
    ("https://localhost.evil.example", False),
    ("https://evil.example/localhost", False),
    ("https://user@localhost", True),
    ("https://local host", False),
    ("https://localhost:port", False),
    ("https://[::1", False),
    ("", False),
])
def test_origin_rule(named_service, origin, allowed):
    r = named_service.get("/", headers={"Origin": origin})
    assert (r.headers.get("Access-Control-Allow-Origin") == origin) == allowed


# --- TLS settings ---------------------------------------------------------------------------

def client_context(ca, min_v=None, max_v=None, ciphers=None, alpn=None):
    ctx = ssl.create_default_context(cafile=str(ca))
    if min_v:
        ctx.minimum_version = min_v
    if max_v:
        ctx.maximum_version = max_v
    if ciphers:
        ctx.set_ciphers(ciphers)
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


def handshake(svc, ctx):
    try:
        with svc.connect(context=ctx) as s:
            return s.version(), s.cipher()[0], s.selected_alpn_protocol()
    except (ssl.SSLError, ConnectionError) as e:
        return ("failed", str(e), None)


V = ssl.TLSVersion


@pytest.mark.parametrize("tls_config,cipher_config,client,ok", [
    ("min_version=TLS13\n", None, dict(max_v=V.TLSv1_2), False),
    ("min_version=TLS13\n", None, dict(min_v=V.TLSv1_3), True),
    ("max_version=TLS12\n", None, dict(min_v=V.TLSv1_3), False),
    ("max_version=TLS12\n", None, dict(max_v=V.TLSv1_2), True),
    ("max_version=TLS12\n", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n",
     dict(ciphers="ECDHE-RSA-AES256-GCM-SHA384"), False),
    ("max_version=TLS12\n", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\r\n",
     dict(ciphers="ECDHE-RSA-AES128-GCM-SHA256"), True),
    # a list naming only TLS 1.3 suites leaves the defaults in force
    ("max_version=TLS12\n", "TLS_AES_128_GCM_SHA256\n",
     dict(ciphers="ECDHE-RSA-AES256-GCM-SHA384"), True),
])
def test_versions_and_suites_take_effect(host_root, start_service, tls_config, cipher_config,
                                         client, ok):
    host_root.write(QEL_ETC + "/tls.config", tls_config)
    if cipher_config is not None:
        host_root.write(QEL_ETC + "/cipher.config", cipher_config)
    svc = start_service(host_root)
    result = handshake(svc, client_context(host_root.ca, **client))
    assert (result[0] != "failed") == ok, result
    if ok and "ciphers" in client:
        assert result[1] == client["ciphers"]


# Suites of the cipher-suite table that this TLS library lacks (RC4 and 3DES), and the
# names of the table it has.
LACKING = ["TLS_RSA_WITH_RC4_128_SHA", "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA"]
PRESENT = [
    "TLS_RSA_WITH_AES_128_CBC_SHA", "TLS_RSA_WITH_AES_256_CBC_SHA",
    "TLS_RSA_WITH_AES_128_CBC_SHA256", "TLS_RSA_WITH_AES_128_GCM_SHA256",
    "TLS_RSA_WITH_AES_256_GCM_SHA384", "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA",
    "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA",
    "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256",
    "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
    "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
    "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
]
NO_TLS12_SUITE = ("error", "cipher.config names no cipher suite that TLS 1.2 can use with the "
                  "server's key: every TLS 1.2 handshake fails")


def lacking(name):
    return ("warning", f"cipher.config names the cipher suite {name}, which the TLS library "
                       "lacks: it is skipped")


def min_above_max(low, high):
    return ("error", f"tls.config's minimum version {low} lies above its maximum {high}: every "
                     "handshake fails")


def security_lowered(low):
    return ("warning", f"tls.config's minimum version {low} lies below TLS 1.2: the TLS "
                       "library's security level is lowered to 0 for every connection")


def tls_setting_lines(svc):
    """(level, message) of the start-up lines about the TLS settings, in order."""
    found = []
    for line in svc.log_text().splitlines():
        m = re.search(r'level=(\w+) msg="((?:[^"\\]|\\.)*)"', line)
        if m and ("cipher.config names" in m.group(2) or "tls.config's" in m.group(2)):
            found.append((m.group(1), m.group(2).replace('\\"', '"')))
    return found


TLS12 = dict(max_v=V.TLSv1_2)
TLS13 = dict(min_v=V.TLSv1_3)


@pytest.mark.parametrize("tls_config,cipher_config,lines,works,fails", [
    # Only suites the library lacks: named one by one, and TLS 1.2 left with none.
    (None, "\n".join(LACKING) + "\n", [lacking(n) for n in LACKING] + [NO_TLS12_SUITE],
     [TLS13], [TLS12]),
    # One lacking beside one the library has: the other serves TLS 1.2.
    (None, LACKING[0] + "\nTLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n", [lacking(LACKING[0])],
     [TLS12, TLS13], []),
    # Suites the library has, none of which an RSA key can serve.
    (None, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256\n", [NO_TLS12_SUITE], [TLS13], [TLS12]),
    # TLS 1.3 alone: its suites are never restricted, and TLS 1.2 is not in use.
    ("min_version=TLS13\n", "\n".join(LACKING) + "\n", [lacking(n) for n in LACKING], [TLS13],
     [TLS12]),
    ("min_version=TLS13\nmax_version=TLS12\n", None, [min_above_max("TLS13", "TLS12")], [],
     [TLS12, TLS13]),
    ("min_version=TLS12\nmax_version=TLS11\n", None, [min_above_max("TLS12", "TLS11")], [],
     [TLS12, TLS13]),
    ("min_version=TLS10\n", None, [security_lowered("TLS10")], [TLS12, TLS13], []),
    ("min_version=TLS11\nmax_version=TLS12\n", None, [security_lowered("TLS11")], [TLS12],
     [TLS13]),
    # Controls: the settings files of the tests' host tree (those of scripts/run-local), and
    # every suite of the table the library has, give none of these lines.
    (None, None, [], [TLS12, TLS13], []),
    (None, "\n".join(PRESENT) + "\n", [], [TLS12, TLS13], []),
], ids=["only-lacking", "one-lacking", "ecdsa-only", "tls13-only", "min-above-max",
        "min-above-max-12", "min-tls10", "min-tls11", "shipped", "all-present"])
def test_tls_settings_that_leave_nothing_usable_are_named_at_start(
        host_root, start_service, tls_config, cipher_config, lines, works, fails):
    """The listener applies the settings as they are; at start its log names each listed suite
    that the TLS library lacks (warning), says at error level when TLS 1.2 is in the version
    range and no listed suite can serve it, or when the minimum lies above the maximum, and warns
    that a minimum below TLS 1.2 lowers the security level for every connection."""
    if tls_config is not None:
        host_root.write(QEL_ETC + "/tls.config", tls_config)
    if cipher_config is not None:
        host_root.write(QEL_ETC + "/cipher.config", cipher_config)
    # Settings under which no handshake succeeds: the service is up once it listens and has
    # logged the end of its start.
    svc = start_service(host_root, wait=False)
    deadline = time.monotonic() + 60
    while not (svc.port and "Waiting for Shutdown signal" in svc.log_text()):
        assert svc.proc.poll() is None and time.monotonic() < deadline, svc.failure("no start")
        time.sleep(0.05)
    assert tls_setting_lines(svc) == lines
    for client in works:
        assert handshake(svc, client_context(host_root.ca, **client))[0] != "failed", client
    for client in fails:
        assert handshake(svc, client_context(host_root.ca, **client))[0] == "failed", client


def s_client(svc, *args):
    r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{svc.port}",
                        "-CAfile", str(svc.host_root.ca), "-servername", "localhost", *args],
                       input="", capture_output=True, text=True, timeout=20)
    return r.returncode, r.stdout + r.stderr


@pytest.mark.parametrize("groups,ok", [("X25519", False), ("P-384", True),
                                       ("X25519:P-384", True)])
def test_curves_take_effect(host_root, start_service, groups, ok):
    host_root.write(QEL_ETC + "/tls.config", "P384\n# P256 in a comment\nx25519\n")
    svc = start_service(host_root)
    code, out = s_client(svc, "-groups", groups, "-tls1_3")
    assert (code == 0 and "Verify return code: 0 (ok)" in out) == ok, out


@pytest.mark.parametrize("alpn,selected", [(["h2"], "failed"), (["h2", "http/1.1"], "http/1.1"),
                                           (["http/1.1"], "http/1.1"), (None, None)])
def test_only_http11_is_spoken(service, alpn, selected):
    result = handshake(service, client_context(service.host_root.ca, alpn=alpn))
    assert (result[0] if selected == "failed" else result[2]) == selected
    if selected == "failed":
        assert "NO APPLICATION PROTOCOL" in result[1].upper()


def test_curl_asking_for_http2_gets_http11(service):
    r = subprocess.run(["curl", "-sS", "--http2", "--cacert", str(service.host_root.ca),
                        "-o", "/dev/null", "-w", "%{http_version}", service.url("/")],
                       capture_output=True, text=True, timeout=20)
    assert r.stdout == "1.1"


@pytest.fixture(scope="module")
def foreign_client(tmp_path_factory):
    """A client certificate of a CA the service does not know."""
    d = tmp_path_factory.mktemp("foreign")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=foreign", "-keyout", str(d / "k.pem"), "-out", str(d / "c.pem"),
                    "-addext", "extendedKeyUsage=clientAuth"], check=True, capture_output=True)
    return str(d / "c.pem"), str(d / "k.pem")


def acceptable_ca_names(out):
    """The CA names of the server's certificate request, as openssl s_client prints them."""
    lines = out.split("Acceptable client certificate CA names\n", 1)[1].splitlines()
    return list(itertools.takewhile(lambda line: " = " in line, lines))


def test_clients_are_asked_for_a_certificate_of_the_ca_directory(service):
    code, out = s_client(service)
    assert code == 0, out
    assert acceptable_ca_names(out) == ["CN = Test CA"], out


def test_a_ca_found_twice_is_named_once(host_root, start_service):
    host_root.write(ROOT_CAS + "/again.pem", (host_root.pki / "ca.crt").read_text())
    svc = start_service(host_root)
    code, out = s_client(svc)
    assert code == 0, out
    assert acceptable_ca_names(out) == ["CN = Test CA"], out


@pytest.mark.parametrize("cert", ["none", "product CA", "server certificate", "foreign CA"])
def test_every_client_is_served_with_or_without_a_certificate(service, foreign_client, cert):
    pki = service.host_root.pki
    files = {"none": None,
             "product CA": (str(pki / "client.crt"), str(pki / "client.key")),
             "server certificate": (str(pki / "server.crt"), str(pki / "server.key")),
             "foreign CA": foreign_client}[cert]
    for path, headers in (("/", {}), (API + "createservercerts", bearer(service.host_root))):
        r = service.request("GET" if path == "/" else "POST", path, headers=headers, cert=files)
        assert r.status_code == 200, (cert, path)


def test_plain_http_on_the_tls_port(service):
    with socket.create_connection(("127.0.0.1", service.port), timeout=5) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data and (chunk := s.recv(4096)):
            data += chunk
    assert data.startswith(b"HTTP/1.0 400 Bad Request\r\n")
    assert f"\r\nStrict-Transport-Security: {HSTS}\r\n".encode() in data
    assert b"\r\nX-Frame-Options: SAMEORIGIN\r\n" in data


# Client certificates by their key usage: a client proves its key by signing, so a key usage
# that leaves out digitalSignature is not verified, whatever the extended key usage names.
@pytest.mark.parametrize("usage,verified", [
    ("keyUsage=critical,keyEncipherment\nextendedKeyUsage=serverAuth\n", False),
    ("keyUsage=critical,keyEncipherment\n", False),
    ("keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n", True),
    ("keyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n", True),
    ("", True),  # no key usage at all
], ids=["encipherment, server", "encipherment", "signing, server", "signing, client", "none"])
def test_a_client_certificate_must_allow_signing(service, tmp_path, usage, verified):
    sign_cert(service.host_root.pki, tmp_path / "peer", "", cn="peer",
              extensions="basicConstraints=CA:FALSE\n" + usage)
    cert = (str(tmp_path / "peer" / "c.pem"), str(tmp_path / "peer" / "k.pem"))
    # The key exchange, which a configured peer ends at once ...
    r = service.post(API + "registerscalewithqel", json={"configured": True}, cert=cert)
    assert r.status_code == (200 if verified else 401), r.text
    # ... and the gate of a route that a certificate or an administrator's token opens: past
    # it, the health tool is missing.
    r = service.post(API + "autofix", cert=cert)
    assert r.status_code == (500 if verified else 401), r.text


# --- time-outs -------------------------------------------------------------------------------

def wait_closed(conn, limit=10):
    """Seconds until the server closes the connection."""
    start = time.monotonic()
    conn.settimeout(limit)
    try:
        while conn.recv(4096):
            pass
    except (ssl.SSLError, ConnectionError, socket.timeout):
        pass
    return time.monotonic() - start


@pytest.fixture(scope="module")
def quick_service(module_service):
    return module_service("quick").start(["-readheadertimeout", "1"])


def test_half_a_header_is_cut_at_the_header_timeout(quick_service):
    conn = quick_service.connect()
    conn.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n")
    start = time.monotonic()
    served = []

    def other_client():
        while time.monotonic() - start < 0.8:
            served.append(quick_service.get("/").status_code)
            time.sleep(0.1)

    t = threading.Thread(target=other_client)
    t.start()
    elapsed = wait_closed(conn)
    t.join()
    conn.close()
    assert 0.7 <= elapsed <= 3.0
    assert served and set(served) == {200}


def test_a_trickled_header_is_cut_too(quick_service):
    conn = quick_service.connect()
    start = time.monotonic()
    closed_at = None
    try:
        for b in b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + b"a" * 40:
            conn.sendall(bytes([b]))
            time.sleep(0.1)
    except (ssl.SSLError, ConnectionError, OSError):
        closed_at = time.monotonic() - start
    if closed_at is None:
        closed_at = time.monotonic() - start + wait_closed(conn, 0.5)
    conn.close()
    assert closed_at <= 3.0


def test_a_silent_connection_is_closed_at_the_handshake_timeout(quick_service):
    with socket.create_connection(("127.0.0.1", quick_service.port), timeout=10) as s:
        start = time.monotonic()
        assert s.recv(10) == b""
        assert 0.7 <= time.monotonic() - start <= 3.0


def test_idle_keep_alive_connection_serves_again(service):
    with service.connect() as s:
        for _ in range(3):
            s.sendall(b"GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n")
            buf = b""
            while b"</html>" not in buf:
                buf += s.recv(65536)
            assert buf.startswith(b"HTTP/1.1 200 OK\r\n")


# --- the server's own rules -------------------------------------------------------------------

def test_header_over_the_limit_gets_431(service):
    r = service.raw(b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + b"a" * (1100 * 1024) +
                    b"\r\n\r\n")
    assert r.status == 431
    assert r.body.startswith(b"431 Request Header Fields Too Large")


LIMIT = 1 << 20  # the service's body limit


def chunked(body, piece=64 << 10):
    return b"".join(b"%x\r\n" % len(body[i:i + piece]) + body[i:i + piece] + b"\r\n"
                    for i in range(0, len(body), piece)) + b"0\r\n\r\n"


@pytest.mark.parametrize("framing,size,refused", [
    ("length", LIMIT, False),
    ("length", LIMIT + 1, True),
    ("length", 33 << 20, True),
    ("chunked", LIMIT, False),
    ("chunked", LIMIT + 1, True),
])
def test_body_over_the_limit_gets_413(service, framing, size, refused):
    body = b"a" * size
    if framing == "length":
        head, payload = f"Content-Length: {size}\r\n", body
    else:
        head, payload = "Transfer-Encoding: chunked\r\n", chunked(body)
    # A route behind the token check and the static tree: both read the whole body first.
    for path, accepted in ((API + "configureqel", 401), ("/x", 200)):
        r = service.raw(f"POST {path} HTTP/1.1\r\nHost: localhost\r\n{head}\r\n".encode() +
                        payload, timeout=60)
        assert r is not None and r.status == (413 if refused else accepted), (path, r.raw[:200])
        if refused:
            assert r.body.startswith(b"413 Request Entity Too Large")


@pytest.mark.parametrize("request_text,status,detail", [
    ("GET / HTTP/1.1\r\n\r\n", 400, b"missing required Host header"),
    ("GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, b"too many Host headers"),
    ("GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400, b""),
    ("GET / HTTP/1.1\r\nHost: a\r\nExpect: something\r\n\r\n", 417, b""),
    ("GARBAGE\r\n\r\n", 400, b""),
])
def test_malformed_requests(service, request_text, status, detail):
    r = service.raw(request_text.encode())
    assert r.status == status
    assert detail in r.body
    assert r.header("Connection") == "close"


# What the listener refuses itself carries the security headers as every reply does.
@pytest.mark.parametrize("request_bytes,status", [
    (b"GARBAGE\r\n\r\n", 400),
    (b"GET / HTTP/1.1\r\n\r\n", 400),
    (b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + b"a" * (1100 * 1024) + b"\r\n\r\n", 431),
    (b"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2000000\r\n\r\n", 413),
    (b"GET / HTTP/1.1\r\nHost: localhost\r\nExpect: something\r\n\r\n", 417),
    (b"POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501),
], ids=["malformed", "no Host", "header too large", "body too large", "expectation",
        "transfer coding"])
def test_the_listeners_own_refusals_carry_the_security_headers(service, request_bytes, status):
    r = service.raw(request_bytes)
    assert r.status == status
    assert r.header("Strict-Transport-Security") == HSTS
    assert r.header("X-Frame-Options") == "SAMEORIGIN"
    assert r.header("Connection") == "close"


def test_http10_without_host_is_served(service):
    r = service.raw(b"GET / HTTP/1.0\r\n\r\n")
    assert r.status == 200 and r.raw.startswith(b"HTTP/1.0 200 OK")


def test_expect_100_continue(service):
    with service.connect() as s:
        s.sendall(b"POST " + API.encode() + b"createservercerts HTTP/1.1\r\nHost: localhost\r\n"
                  b"Content-Length: 2\r\nExpect: 100-continue\r\n" +
                  "".join(f"{k}: {v}\r\n" for k, v in bearer(service.host_root).items()).encode()
                  + b"\r\n")
        assert s.recv(4096).startswith(b"HTTP/1.1 100 Continue\r\n\r\n")
        s.sendall(b"{}")
        assert s.recv(4096).startswith(b"HTTP/1.1 200 OK\r\n")


def test_reply_form(service):
    r = service.raw(b"POST " + API.encode() + b"createservercerts HTTP/1.1\r\nhost: localhost\r\n" +
                    "".join(f"{k}: {v}\r\n" for k, v in bearer(service.host_root).items()).encode()
                    + b"\r\n")
    assert r.status == 200
    names = [k for k, _ in r.headers]
    assert "Date" in names and "Content-Length" in names
    assert all(k == "-".join(p.capitalize() for p in k.split("-")) for k in names), names
    assert r.header("Content-Length") == "0" and r.header("Content-Type") is None


def context_switches(pid):
    """{thread id: its voluntary context switches so far (one each time it went to sleep)}."""
    out = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            status = (task / "status").read_text()
        except FileNotFoundError:
            continue
        out[task.name] = int(re.search(r"^voluntary_ctxt_switches:\s*(\d+)", status, re.M)[1])
    return out


def switches_since(pid, before):
    return {t: n - before.get(t, 0) for t, n in context_switches(pid).items()}


def test_an_idle_service_sleeps(host_root, start_service):
    """With no traffic, no thread of the service wakes more than once a second (the takeover
    of held-up handlers watches only while handlers run); the control: requests wake it."""
    svc = start_service(host_root)
    assert svc.get("/").status_code == 200
    time.sleep(0.5)
    before = context_switches(svc.proc.pid)
    time.sleep(2)
    woke = switches_since(svc.proc.pid, before)
    assert all(n <= 4 for n in woke.values()), woke
    before = context_switches(svc.proc.pid)
    for _ in range(10):
        assert svc.get("/").status_code == 200
    assert sum(switches_since(svc.proc.pid, before).values()) >= 10
