"""HTTP/1.1 and TLS conformance of the listener and the static tree, seen from clients of our
own: raw request bytes over TLS read back to the close, ALPN offers, conditional and range
requests, and the TLS 1.2 suites offered by default."""

import calendar
import os
import ssl
import subprocess

import pytest

from conftest import QEL_ETC, WEB_TREE
from tokens import bearer

API = "/api/v1/config/"
# A request that the trace of its route writes to the log when it is served: a smuggled one
# must never be.
SMUGGLED = (b"POST " + API.encode() + b"qelconfigstatus?smuggled=1 HTTP/1.1\r\nHost: localhost\r\n"
            b"Content-Length: 0\r\nConnection: close\r\n\r\n")


def read_replies(data):
    """Splits the bytes a server sent into (status, headers, body) replies: a body runs for its
    Content-Length, or to the end when a reply has none."""
    replies = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        if not sep:
            raise AssertionError(f"incomplete reply: {data[:200]!r}")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        if "content-length" in headers:
            n = int(headers["content-length"])
            body, data = rest[:n], rest[n:]
        elif 100 <= status < 200 or status in (204, 304):
            body, data = b"", rest
        else:
            body, data = rest, b""
        replies.append((status, headers, body))
    return replies


def exchange(svc, data, timeout=20):
    """Sends the bytes on a new connection and reads everything until the server closes."""
    with svc.connect(timeout) as s:
        s.sendall(data)
        got = b""
        while True:
            try:
                chunk = s.recv(65536)
            except (ssl.SSLEOFError, ConnectionResetError):
                break
            if not chunk:
                break
            got += chunk
    return read_replies(got)


def req(method="GET", path="/", version="1.1", headers=(), body=b"", close=True):
    lines = [f"{method} {path} HTTP/{version}"]
    lines += [f"{k}: {v}" for k, v in headers]
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


HOST = ("Host", "localhost")


def te(value, version="1.1", extra=(), then=SMUGGLED):
    """A keep-alive POST whose Transfer-Encoding is value, with a chunked body that is itself a
    request, followed by the request then."""
    return (req("POST", "/", version, [HOST, *extra, ("Transfer-Encoding", value)], close=False)
            + f"{len(SMUGGLED):x}\r\n".encode() + SMUGGLED + b"\r\n0\r\n\r\n" + then)


CLOSING_GET = req(headers=[HOST])


BIG = 1 << 20  # the service's header limit
CASES = {
    # cases that already held
    "pipelined": (req(headers=[HOST], close=False) + req(headers=[HOST]), [200, 200]),
    "pipelined after a body": (req("POST", "/", headers=[HOST, ("Content-Length", "2")],
                                   body=b"{}", close=False) + req(headers=[HOST]), [200, 200]),
    "length and chunked": (te("chunked", extra=[("Content-Length", "5")]), [400]),
    "chunked and length": (req("POST", "/", headers=[HOST, ("Transfer-Encoding", "chunked"),
                                                     ("Content-Length", "5")], close=False)
                           + b"0\r\n\r\n" + SMUGGLED, [400]),
    "two lengths": (req("POST", "/", headers=[HOST, ("Content-Length", "2"),
                                              ("Content-Length", "3")], body=b"{}x"), [400]),
    "two equal lengths": (req("POST", "/", headers=[HOST, ("Content-Length", "2"),
                                                    ("Content-Length", "2")], body=b"{}"), [200]),
    "obs-fold": (req(headers=[HOST, ("X-Folded", "a\r\n b")]), [200]),
    "no Host": (req(), [400]),
    "two Hosts": (req(headers=[HOST, HOST]), [400]),
    "chunked": (te("chunked", then=CLOSING_GET), [200, 200]),
    "chunked in capitals": (te("Chunked", then=CLOSING_GET), [200, 200]),
    # transfer codings: the body must never be read as a request
    "unknown coding": (te("gzip"), [400]),
    "identity": (te("identity"), [400]),
    "chunked then another": (te("chunked, gzip"), [400]),
    "list ending elsewhere": (te("gzip, chunked, br"), [400]),
    "chunked twice": (te("chunked, chunked"), [400]),
    "empty coding": (te(""), [400]),
    "not quite chunked": (te("xchunked"), [400]),
    "coding before chunked": (te("gzip, chunked"), [501]),
    "codings in two fields": (te("chunked", extra=[("Transfer-Encoding", "gzip")]), [501]),
    "chunked field then another": (req("POST", "/", headers=[HOST, ("Transfer-Encoding", "chunked"),
                                                             ("Transfer-Encoding", "gzip")],
                                       close=False) + b"0\r\n\r\n" + SMUGGLED, [400]),
    "HTTP/1.0 chunked": (te("chunked", version="1.0"), [400]),
    # field sizes: served up to the header limit, 431 past it
    "a 70 KiB field": (req(headers=[HOST, ("X-Big", "a" * (70 << 10))]), [200]),
    "a field just under the limit": (req(headers=[HOST, ("X-Big", "a" * (BIG - 200))]), [200]),
    "a field past the limit": (req(headers=[HOST, ("X-Big", "a" * (BIG + 8192))]), [431]),
    "many fields past the limit": (req(headers=[HOST] + [(f"X-F{i}", "a" * 1000)
                                                        for i in range(1100)]), [431]),
    # line ends
    "header ending in a lone LF": (b"GET / HTTP/1.1\r\nHost: localhost\r\n\n", [400]),
    "lone LFs throughout": (b"GET / HTTP/1.1\nHost: localhost\n\n", [400]),
    "a lone LF inside": (b"GET / HTTP/1.1\r\nHost: localhost\nX: y\r\n\r\n", [400]),
    # expectations
    "HTTP/1.0 100-continue": (req("POST", "/", "1.0", [("Expect", "100-continue"),
                                                       ("Content-Length", "2")], b"{}"), [200]),
    "HTTP/1.0 other expectation": (req("GET", "/", "1.0", [("Expect", "something")]), [200]),
    "HTTP/1.1 other expectation": (req(headers=[HOST, ("Expect", "something")]), [417]),
    "HTTP/1.1 100-continue": (req("POST", "/", headers=[HOST, ("Expect", "100-continue"),
                                                        ("Content-Length", "2")], body=b"{}"),
                              [100, 200]),
    "HTTP/1.1 100-continue without a body": (req(headers=[HOST, ("Expect", "100-continue")]),
                                             [200]),
}


@pytest.mark.parametrize("name", CASES)
def test_raw_requests(service, name):
    data, statuses = CASES[name]
    replies = exchange(service, data)
    assert [r[0] for r in replies] == statuses
    final = replies[-1]
    if final[0] >= 400:
        assert final[1].get("connection") == "close"
    if final[0] == 501:
        assert final[2] == b"Unsupported transfer encoding"


def test_trailer_fields_are_never_header_fields(service):
    """A chunked body's trailer is dropped: a token there opens nothing, the same token in the
    header opens the route."""
    token = bearer(service.host_root)["Authorization"]
    path = API + "createservercerts"
    cases = [
        ("the token in the trailer", [], f"Authorization: {token}\r\n", 401),
        ("the token in the header", [("Authorization", token)], "", 200),
    ]
    for name, fields, trailer, status in cases:
        data = req("POST", path, headers=[HOST, ("Transfer-Encoding", "chunked"), *fields],
                   body=b"0\r\n" + trailer.encode() + b"\r\n")
        assert [r[0] for r in exchange(service, data)] == [status], name


def test_refused_requests_leave_the_service_serving_and_log_nothing(service):
    for name, (data, statuses) in CASES.items():
        if statuses[-1] >= 400:
            exchange(service, data)
    assert service.get("/").status_code == 200
    log = service.log_text()
    assert "smuggled" not in log
    lines = [line for line in service.stderr_text().splitlines() if line]
    assert len(lines) == len(set(lines)), lines


# --- ALPN -------------------------------------------------------------------------------------

@pytest.mark.parametrize("offer,selected", [
    (["http/1.0"], "http/1.0"),
    (["http/1.0", "http/1.1"], "http/1.1"),
    (["h2", "http/1.1"], "http/1.1"),
    (["h2", "http/1.0"], "http/1.0"),
    (["h2"], None),
    (["spdy/3", "h3"], None),
])
def test_alpn(service, offer, selected):
    ctx = ssl.create_default_context(cafile=str(service.host_root.ca))
    ctx.set_alpn_protocols(offer)
    if selected is None:
        with pytest.raises(ssl.SSLError, match="(?i)no.application.protocol"):
            service.connect(context=ctx).close()
        return
    with service.connect(context=ctx) as s:
        assert s.selected_alpn_protocol() == selected
        version = "1.0" if selected == "http/1.0" else "1.1"
        s.sendall(req("GET", "/", version, [HOST]))
        got = b""
        try:
            while chunk := s.recv(65536):
                got += chunk
        except ssl.SSLEOFError:
            pass
    assert read_replies(got)[0][0] == 200


# --- conditional and range requests on the static tree ----------------------------------------

CONTENT = b"0123456789abcdef"
MTIME = calendar.timegm((2024, 1, 2, 3, 4, 5))
LM = "Tue, 02 Jan 2024 03:04:05 GMT"
EARLIER = "Tue, 02 Jan 2024 03:04:04 GMT"
LATER = "Wed, 03 Jan 2024 00:00:00 GMT"


@pytest.fixture(scope="module")
def static_file(service):
    p = service.host_root.path(WEB_TREE + "/data.txt")
    p.write_bytes(CONTENT)
    os.utime(p, (MTIME, MTIME))
    return "/data.txt"


@pytest.mark.parametrize("method,headers,status,body,content_range", [
    ("GET", {}, 200, CONTENT, None),
    ("GET", {"Range": "bytes=0-3"}, 206, b"0123", "bytes 0-3/16"),
    ("GET", {"Range": "BYTES=12-"}, 206, b"cdef", "bytes 12-15/16"),
    ("GET", {"Range": "bytes=-2"}, 206, b"ef", "bytes 14-15/16"),
    ("GET", {"Range": "bytes=0-3", "If-Range": LM}, 206, b"0123", "bytes 0-3/16"),
    ("GET", {"Range": "bytes=0-3", "If-Range": EARLIER}, 200, CONTENT, None),
    ("GET", {"Range": "bytes=0-3", "If-Range": '"an-etag"'}, 200, CONTENT, None),
    ("GET", {"Range": "bytes=0-3", "If-Range": 'W/"an-etag"'}, 200, CONTENT, None),
    ("GET", {"Range": "bytes=0-3", "If-Range": "not a date"}, 200, CONTENT, None),
    ("GET", {"If-Range": EARLIER}, 200, CONTENT, None),
    ("HEAD", {"Range": "bytes=0-3"}, 200, b"", None),
    ("POST", {"Range": "bytes=0-3"}, 200, CONTENT, None),
    ("GET", {"Range": "items=0-3"}, 200, CONTENT, None),
    ("GET", {"Range": "0-3"}, 200, CONTENT, None),
    ("GET", {"Range": "bytes=0-1,4-5"}, 200, CONTENT, None),
    ("GET", {"Range": "bytes=16-"}, 416, None, "bytes */16"),
    ("GET", {"Range": "bytes=x-y"}, 416, None, None),
    ("GET", {"If-Unmodified-Since": EARLIER}, 412, b"", None),
    ("POST", {"If-Unmodified-Since": EARLIER}, 412, b"", None),
    ("GET", {"If-Unmodified-Since": LM}, 200, CONTENT, None),
    ("GET", {"If-Unmodified-Since": "yesterday"}, 200, CONTENT, None),
    ("GET", {"If-Unmodified-Since": EARLIER, "If-Match": "*"}, 200, CONTENT, None),
    ("GET", {"If-Unmodified-Since": EARLIER, "Range": "bytes=0-3"}, 412, b"", None),
    ("GET", {"If-Match": "*"}, 200, CONTENT, None),
    ("GET", {"If-Match": '"an-etag"'}, 412, b"", None),
    ("GET", {"If-Match": '"a", *'}, 200, CONTENT, None),
    ("GET", {"If-None-Match": "*"}, 304, b"", None),
    ("HEAD", {"If-None-Match": "*"}, 304, b"", None),
    ("POST", {"If-None-Match": "*"}, 412, b"", None),
    ("GET", {"If-None-Match": "*", "Range": "bytes=0-3"}, 304, b"", None),
    ("GET", {"If-None-Match": '"an-etag"'}, 200, CONTENT, None),
    ("GET", {"If-None-Match": '"an-etag"', "If-Modified-Since": LATER}, 200, CONTENT, None),
    ("GET", {"If-Modified-Since": LM}, 304, b"", None),
    ("GET", {"If-Modified-Since": LATER}, 304, b"", None),
    ("GET", {"If-Modified-Since": EARLIER}, 200, CONTENT, None),
    ("GET", {"If-Modified-Since": "Tuesday, 02-Jan-24 03:04:05 GMT"}, 304, b"", None),
    ("GET", {"If-Modified-Since": "Tue Jan  2 03:04:05 2024"}, 304, b"", None),
    ("POST", {"If-Modified-Since": LATER}, 200, CONTENT, None),
])
def test_conditional_and_range_requests(service, static_file, method, headers, status, body,
                                        content_range):
    r = service.request(method, static_file, headers=headers)
    assert r.status_code == status
    if body is not None:
        assert r.content == body
    assert r.headers.get("Content-Range") == content_range
    assert r.headers["Last-Modified"] == LM


# --- the TLS 1.2 suites offered when none are configured ---------------------------------------

def accepted_suites(svc):
    """The TLS 1.2 suites the service agrees to, found by offering every suite OpenSSL knows and
    taking away the one chosen, until none is."""
    offered = subprocess.run(["openssl", "ciphers", "ALL:COMPLEMENTOFALL:@SECLEVEL=0"],
                             capture_output=True, text=True, check=True).stdout.strip().split(":")
    offered = [c for c in offered if not c.startswith("TLS_")]  # TLS 1.3 suites
    accepted = []
    while offered:
        r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{svc.port}", "-tls1_2",
                            "-cipher", ":".join(offered) + ":@SECLEVEL=0", "-servername",
                            "localhost"], input="", capture_output=True, text=True, timeout=20)
        chosen = [line.split("Cipher is ", 1)[1].strip() for line in r.stdout.splitlines()
                  if "Cipher is " in line]
        if r.returncode != 0 or not chosen or chosen[0] == "(NONE)":
            break
        accepted.append(chosen[0])
        offered.remove(chosen[0])
    return accepted


# The service's certificate carries an RSA key (its tokens are signed with it), so of the
# default suites those with RSA authentication are the ones it can agree to.
DEFAULT_RSA = ["ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384",
               "ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES256-SHA"]


@pytest.mark.parametrize("cipher_config", ["", "TLS_AES_128_GCM_SHA256\n"])
def test_default_tls12_suites_have_forward_secrecy(host_root, start_service, cipher_config):
    host_root.write(QEL_ETC + "/cipher.config", cipher_config)
    host_root.write(QEL_ETC + "/tls.config", "min_version=TLS10\nmax_version=TLS12\n")
    svc = start_service(host_root)
    assert sorted(accepted_suites(svc)) == sorted(DEFAULT_RSA)


def test_configured_suites_stay_as_named(host_root, start_service):
    host_root.write(QEL_ETC + "/cipher.config",
                    "TLS_RSA_WITH_AES_128_GCM_SHA256\nTLS_ECDHE_RSA_WITH_AES_256_CBC_SHA\n")
    host_root.write(QEL_ETC + "/tls.config", "max_version=TLS12\n")
    svc = start_service(host_root)
    assert sorted(accepted_suites(svc)) == ["AES128-GCM-SHA256", "ECDHE-RSA-AES256-SHA"]
