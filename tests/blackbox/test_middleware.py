"""Error replies, the request context and the request trace, seen from outside the binary."""

import json
import re

import pytest

from tokens import bearer, make_token

API = "/api/v1/config/"
LABEL = "rest.loggingHandler.ServeHTTP:"
START = LABEL + " Start\n"
END = LABEL + " End\n"
TEXT_PLAIN = "text/plain; charset=utf-8"

HEADER_SECRET = "hdr-secret-marker"
QUERY_SECRET = "qry-secret-marker"
COOKIE_SECRET = "cookie-secret-marker"

LINE = re.compile(r'level=(\S+)(?: msg=("(?:[^"\\]|\\.)*"|\S+))?')
CONTEXT_LINE = re.compile(
    r"WithContext: r=0x[0-9a-f]+ ctxKey=2 ctx=context\.Background(\.WithDeadline\(.*\[(.*)\]\))?"
    r"\.WithCancel\n$")
ELAPSED = r"[0-9.]+(ns|\u00b5s|ms|s)"
DURATION_PART = re.compile(r"(-?[0-9.]+)(h|m|s|ms|\u00b5s|ns)")


def go_unquote(text):
    """The text of a quoted log value."""
    if not text.startswith('"'):
        return text
    out = bytearray()
    i, body = 0, text[1:-1]
    simple = {"a": 7, "b": 8, "f": 12, "n": 10, "r": 13, "t": 9, "v": 11, "\\": 92, '"': 34}
    while i < len(body):
        c = body[i]
        if c != "\\":
            out += c.encode()
            i += 1
            continue
        e = body[i + 1]
        if e in simple:
            out.append(simple[e])
            i += 2
        elif e == "x":
            out.append(int(body[i + 2:i + 4], 16))
            i += 4
        elif e == "u":
            out += chr(int(body[i + 2:i + 6], 16)).encode()
            i += 6
        else:
            out += chr(int(body[i + 2:i + 10], 16)).encode()
            i += 10
    return out.decode(errors="replace")


def messages(log_text):
    """(level, message) of every log line."""
    out = []
    for line in log_text.splitlines():
        m = LINE.search(line)
        if m:
            out.append((m.group(1), go_unquote(m.group(2) or "")))
    return out


def seconds(duration):
    """A duration text of the log ("29.99s", "-5.001s", "1h0m0s") in seconds."""
    units = {"h": 3600, "m": 60, "s": 1, "ms": 1e-3, "\u00b5s": 1e-6, "ns": 1e-9}
    total = sum(float(n) * units[u] for n, u in DURATION_PART.findall(duration))
    return -abs(total) if duration.startswith("-") else total


def traced(service, path, **kw):
    """Sends one POST and returns the reply and the messages that request wrote to the log."""
    before = len(service.log_text())
    reply = service.post(path, **kw)
    return reply, messages(service.log_text()[before:])


def secret_request(service):
    """Header token, a token argument and a cookie, all of which must stay out of the log."""
    token = make_token(service.host_root)
    return {
        "headers": {"Authorization": "Bearer " + token, "Cookie": "sid=" + COOKIE_SECRET},
        "params": [("timeout", "30s"), ("access_token", QUERY_SECRET)],
        "data": b"{}",
    }, token


def assert_in_order(texts, expected):
    """Each expected item (a text or a compiled pattern) appears in texts, in this order."""
    pos = 0
    for want in expected:
        for i in range(pos, len(texts)):
            if (want.search(texts[i]) if hasattr(want, "search") else texts[i] == want):
                pos = i + 1
                break
        else:
            raise AssertionError(f"{want!r} not found in order in {texts!r}")


def document(code, message, detail):
    return (json.dumps({"error": {"code": code, "message": message, "detail": detail}},
                       separators=(",", ":")) + "\n").encode()


def test_refused_tokens_are_answered_with_the_error_document(service):
    no_token = "Token validataion failed, ErrTokenInvalidOrExpired: User provided token invalid, " \
               "no token present in request"
    cases = [
        ({}, 401, document("ErrTokenInvalidOrExpired", "Unknown internal error occurred", no_token)),
        (bearer(service.host_root, "uref"), 401,
         document("ErrTokenInvalidOrExpired", "Unknown internal error occurred",
                  "Invalid token type")),
        ({"Authorization": "Bearer " + make_token(service.host_root, roles="readadmin")}, 401,
         document("ErrAccessDenied", "Access denied", "Permission denied")),
    ]
    for headers, status, body in cases:
        for route in ("configureqel", "qeldetailedconfigstatus"):
            reply, lines = traced(service, API + route, headers=headers, data=b"{}")
            assert (reply.status_code, reply.content) == (status, body), route
            assert reply.headers["Content-Type"] == TEXT_PLAIN
            assert reply.headers["X-Content-Type-Options"] == "nosniff"
            assert reply.headers["Content-Length"] == str(len(body))
            texts = [m for _, m in lines]
            assert texts.count("http status=401(Unauthorized)\n") == 1, texts


def test_plain_error_of_a_handler_is_an_internal_error(service):
    """A handler's plain (uncoded) error is answered as an internal error with its text."""
    message = "stat /no/such/path: no such file or directory"
    body = document("ErrInternalError", message, "")
    reply, lines = traced(service, API + "doespathexist", headers=bearer(service.host_root),
                          data=b'{"isPath": "/no/such/path"}')
    assert (reply.status_code, reply.content) == (500, body)
    assert reply.headers["Content-Type"] == TEXT_PLAIN
    assert reply.headers["X-Content-Type-Options"] == "nosniff"
    texts = [m for _, m in lines]
    assert_in_order(texts, ["ErrorHandler: default - ErrUnknown: " + message,
                            "http status=500(Internal Server Error)\n", END])


@pytest.mark.parametrize("value,deadline", [
    ("30s", 30), ("1.5m", 90), ("1m30s", 90), ("abc", None), ("5", None), ("", None),
    ("-5s", -5), ("0", 0),
])
def test_timeout_values_never_disturb_a_request(service, value, deadline):
    reply, lines = traced(service, API + "createservercerts", params={"timeout": value},
                          headers=bearer(service.host_root), data=b"{}")
    assert (reply.status_code, reply.content) == (200, b"")
    contexts = [CONTEXT_LINE.match(m) for _, m in lines if m.startswith("WithContext:")]
    assert len(contexts) == 1 and contexts[0], lines
    left = contexts[0].group(2)
    if deadline is None:
        assert left is None
    else:
        assert left is not None and deadline - 5 < seconds(left) <= deadline


def test_url_encoded_body_is_read_by_the_form_and_wins_over_the_query(service):
    reply, lines = traced(service, API + "qelconfigstatus", params={"timeout": "5s"},
                          headers={"Content-Type": "application/x-www-form-urlencoded"},
                          data=b"timeout=30s&x=a+b")
    texts = [m for _, m in lines]
    context = CONTEXT_LINE.match(texts[0])
    assert context and 25 < seconds(context.group(2)) <= 30, texts
    description = [t for t in texts if t.startswith("&{Method:POST ")]
    assert len(description) == 1
    assert " Form:map[timeout:[30s 5s] x:[a b]] " in description[0]


def test_trace_of_a_request_with_the_trace_outside_the_context(service):
    kw, _ = secret_request(service)
    reply, lines = traced(service, API + "createservercerts", **kw)
    assert (reply.status_code, reply.content) == (200, b"")
    assert all(level == "debug" for level, _ in lines)
    texts = [m for _, m in lines]
    assert texts[0] == START
    assert texts[1] == ("URL=/api/v1/config/createservercerts "
                        "URI=/api/v1/config/createservercerts?timeout=30s\n")
    assert texts[2].startswith("&{Method:POST URL:/api/v1/config/createservercerts?timeout=30s "
                               "Proto:HTTP/1.1 ")
    assert " Form:map[] " in texts[2]
    assert "Authorization:[<redacted>]" in texts[2] and "Cookie:[<redacted>]" in texts[2]
    assert CONTEXT_LINE.match(texts[3]), texts[3]
    assert re.fullmatch("POST\t/api/v1/config/createservercerts\\?timeout=30s\t" + ELAPSED + "\n",
                        texts[-2]), texts[-2]
    assert texts[-1] == END
    assert not any(t.startswith("http status=") for t in texts), "no status was set"


def test_trace_of_a_request_with_the_context_outside_the_trace(service):
    kw, _ = secret_request(service)
    reply, lines = traced(service, API + "qeldetailedconfigstatus", **kw)
    texts = [m for _, m in lines]
    assert CONTEXT_LINE.match(texts[0]), texts[0]
    assert texts[1] == START
    assert texts[2] == ("URL=/api/v1/config/qeldetailedconfigstatus "
                        "URI=/api/v1/config/qeldetailedconfigstatus?timeout=30s\n")
    assert " Form:map[timeout:[30s]] " in texts[3]
    if reply.status_code != 200 or reply.headers.get("Content-Length") == "0":
        assert f"http status={reply.status_code}(" in "".join(texts)
    assert re.fullmatch("POST\t/api/v1/config/qeldetailedconfigstatus\\?timeout=30s\t" + ELAPSED +
                        "\n", texts[-2]), texts[-2]
    assert texts[-1] == END


def test_secrets_never_reach_the_log(service):
    kw, token = secret_request(service)
    for route in ("createservercerts", "qeldetailedconfigstatus", "qelconfigstatus"):
        traced(service, API + route, **kw)
    # A token only in the query under an escaped name, and one in a url-encoded body.
    traced(service, API + "createservercerts?access%5Ftoken=" + QUERY_SECRET, data=b"{}")
    traced(service, API + "qelconfigstatus",
           headers={"Content-Type": "application/x-www-form-urlencoded",
                    "Proxy-Authorization": "Basic " + HEADER_SECRET},
           data=("access_token=" + QUERY_SECRET).encode())
    log = service.log_text()
    for secret in (token, QUERY_SECRET, COOKIE_SECRET, HEADER_SECRET):
        assert secret not in log
    assert "access_token" not in log


def test_nothing_is_traced_above_debug(host_root, start_service):
    svc = start_service(host_root, args=["-loglvl", "info"])
    kw, _ = secret_request(svc)
    for route in ("createservercerts", "qeldetailedconfigstatus"):
        reply, lines = traced(svc, API + route, **kw)
        if route == "createservercerts":
            assert (reply.status_code, reply.content) == (200, b"")
        assert not any(level == "debug" for level, _ in lines), lines
    log = svc.log_text()
    assert LABEL not in log and "WithContext" not in log and "http status=" not in log


# Routes whose request record holds a password, a key or a token, with one such field each.
SECRET_FIELDS = {
    "configdependency": "password", "validatedependency": "db_pass",
    "validateldapcreds": "ldap_pass", "configureqel": "ldap_pass",
    "registerscalewithqel": "key", "updatedbcreds": "db_pass",
    "refreshauthtoken": "reftoken", "refreshrefreshtoken": "authtoken",
}
FORM = {"Content-Type": "application/x-www-form-urlencoded"}


def test_form_labelled_bodies_of_secret_routes_stay_out_of_the_log(service):
    """JSON sent the way curl --data sends it becomes form fields; on these routes the trace
    shows the query's values and the body's size only, with a token or without."""
    before = len(service.log_text())
    secrets = []
    for i, (route, field) in enumerate(SECRET_FIELDS.items()):
        for headers in ({}, bearer(service.host_root)):
            secret = f"form-secret-{i}-{len(headers)}"
            secrets.append(secret)
            body = json.dumps({"db_user": "u", field: secret}).encode()
            reply, lines = traced(service, API + route, params={"timeout": "30s"},
                                  headers=dict(FORM, **headers), data=body)
            assert reply.status_code >= 400, (route, reply.text)
            described = [m for _, m in lines if m.startswith("&{Method:POST ")]
            assert len(described) == 1, route
            # Routes 1 to 15 trace before the form is read; the later ones after it.
            if route.startswith("ref") or route == "updatedbcreds":
                assert (f" Form:map[timeout:[30s] (form body of {len(body)} bytes)] "
                        in described[0]), described[0]
    log = service.log_text()[before:]
    for secret in secrets:
        assert secret not in log

    # Control: a route whose record holds no secret still shows its form values.
    reply, lines = traced(service, API + "qelconfigstatus", headers=FORM, data=b"x=shown")
    assert any(" Form:map[x:[shown]] " in m for _, m in lines)


def test_a_json_body_labelled_as_a_form_reaches_the_route(service):
    # The form read leaves the body as it came: a JSON route answers the same with the label
    # as without it.
    for path, status in ((str(service.host_root.root), 200), ("/no/such/path", 500)):
        body = json.dumps({"isPath": path}).encode()
        replies = [service.post(API + "doespathexist", data=body, params={"timeout": "30s"},
                                headers=dict(bearer(service.host_root), **{"Content-Type": t}))
                   for t in ("application/json", FORM["Content-Type"])]
        assert [(r.status_code, r.content) for r in replies] == \
            [(status, replies[0].content)] * 2, [r.text for r in replies]


def test_a_token_argument_behind_a_semicolon_stays_out_of_the_log(service):
    token = make_token(service.host_root)
    before = len(service.log_text())
    for route in ("createservercerts", "qeldetailedconfigstatus"):
        for query in (f"?a=1;access_token={token}", f"?a=1&access_token={token};b=2",
                      f"?access%5Ftoken={token};a=1"):
            traced(service, API + route + query, headers=bearer(service.host_root), data=b"{}")
    log = service.log_text()[before:]
    assert token not in log and token.split(".")[2] not in log
    assert "access_token" not in log and "access%5Ftoken" not in log
    # Control: the other arguments are logged with their separators.
    assert "URI=/api/v1/config/createservercerts?a=1\n" in "".join(
        m for _, m in messages(log))
    assert "/api/v1/config/qeldetailedconfigstatus?a=1;b=2" in log


def test_a_huge_header_is_cut_in_the_log(service):
    before = len(service.log_text())
    headers = dict(bearer(service.host_root), **{"X-Big": "b" * 900_000, "X-Small": "s"})
    reply, lines = traced(service, API + "createservercerts", headers=headers, data=b"{}")
    assert reply.status_code == 200, reply.text
    grown = len(service.log_text()) - before
    assert grown < 40_000, grown
    described = [m for _, m in lines if m.startswith("&{Method:POST ")][0]
    assert "X-Big:[" + "b" * 4096 + "...(cut, 900000 bytes)]" in described
    assert "X-Small:[s]" in described


# A query of 1,000,000 bytes, and one of 3 KiB.
HUGE_QUERY = "q=" + "a" * 999_998
SMALL_QUERY = "q=" + "c" * 3070


def logged_target(svc, route, query):
    """A POST without a token whose target carries the query, on a connection of its own: the
    reply's status, and the log text it added."""
    before = len(svc.log_text())
    reply = svc.raw(f"POST {API}{route}?{query} HTTP/1.1\r\nHost: localhost\r\n"
                    "Content-Length: 0\r\nConnection: close\r\n\r\n".encode(), timeout=30)
    # The log lines of a request are written before its reply goes out.
    return reply.status, svc.log_text()[before:]


@pytest.mark.parametrize("level", ["debug", "error"])
def test_a_huge_request_target_is_cut_in_every_log_line(host_root, start_service, level):
    """A token route refuses a POST without a token whose query is 1,000,000 bytes: every line
    it writes, the trace at debug level and the refusal at every level, shows the target cut at
    4 KiB and marked, so the request adds at most 64 KiB to the log. On a route whose trace shows
    the form, the query's values are cut the same way. Control: a 3 KiB query is logged whole."""
    svc = start_service(host_root, args=["-loglvl", level])
    for route in ("createservercerts", "qeldetailedconfigstatus"):
        status, grown = logged_target(svc, route, HUGE_QUERY)
        assert status == 401, route
        assert len(grown.encode()) <= 64 << 10, (route, len(grown))
        assert f"...(cut, {len(API + route) + 1 + len(HUGE_QUERY)} bytes)" in grown, grown[:300]
        lines = [m for _, m in messages(grown)]
        assert lines and all(len(m) < 3 * 4096 + 512 for m in lines), [len(m) for m in lines]
        if level == "debug":
            described = [m for m in lines if m.startswith("&{Method:POST ")]
            assert len(described) == 1 and "RequestURI:" + API + route + "?q=aaa" in described[0]
            if route == "qeldetailedconfigstatus":
                assert f" Form:map[q:[{'a' * 4000}" in described[0]
                assert f"...(cut, {len(HUGE_QUERY) + 2} bytes)] Trailer:" in described[0]
        else:
            assert all(lv == "error" for lv, _ in messages(grown))

        # Control: a 3 KiB query is logged whole, in every line that shows the target.
        status, grown = logged_target(svc, route, SMALL_QUERY)
        assert status == 401 and "(cut" not in grown, route
        whole = [m for _, m in messages(grown) if API + route + "?" + SMALL_QUERY in m]
        assert len(whole) == (5 if level == "debug" else 1), (route, whole)
