"""Token checks on the service's routes, seen from a client: the replies to valid and refused
tokens, the routes that need none, and what the log keeps of a token."""

import base64
import hashlib
import hmac
import json
import time

import jwt
import pytest

from test_router import API, ROUTES
from tokens import make_token

ACCESS = [p for _, p, t in ROUTES if t == "access"]
REFRESH = [p for _, p, t in ROUTES if t == "refresh"]
FREE = [p for _, p, t in ROUTES if t is None]
# The routes that change the host take a verified client certificate or an access token.
ADMIN = [p for _, p, t in ROUTES if t == "admin"]
NOOP = API + "createservercerts"
PREFIX = "Token validataion failed, ErrTokenInvalidOrExpired: User provided token invalid, "
UNKNOWN = "Unknown internal error occurred"


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def doc(code, message, detail):
    return {"error": {"code": code, "message": message, "detail": detail}}


def invalid(detail):
    return doc("ErrTokenInvalidOrExpired", UNKNOWN, PREFIX + detail)


BAD_TYPE = doc("ErrTokenInvalidOrExpired", UNKNOWN, "Invalid token type")
DENIED = doc("ErrAccessDenied", "Access denied", "Permission denied")


def assert_refused(r, expected):
    assert r.status_code == 401, r.text
    assert r.json() == expected
    assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
    assert r.headers["X-Content-Type-Options"] == "nosniff"
    assert r.content.endswith(b"}\n")


def signed(service, claims, alg="RS256", header=None):
    key = (service.host_root.pki / "server.key").read_text()
    return jwt.encode(claims, key, algorithm=alg, headers=header)


def test_token_routes_refuse_a_request_without_a_token(service):
    assert (len(ACCESS), len(REFRESH), len(ADMIN), len(FREE)) == (28, 2, 5, 7)
    for path in ACCESS + REFRESH:
        assert_refused(service.post(API + path), invalid("no token present in request"))


def test_routes_without_a_token_step_need_none(service):
    # A handler may refuse on its own (the key route wants a client certificate); the frame's
    # token refusal never comes.
    for path in FREE:
        r = service.post(API + path, data=b"{}")
        assert "ErrTokenInvalidOrExpired" not in r.text, path


def test_roles_outside_the_rules_are_refused_on_every_access_route(service):
    for role in ("readadmin", "server"):
        headers = {"Authorization": "Bearer " + make_token(service.host_root, roles=role)}
        for path in ACCESS:
            assert_refused(service.post(API + path, headers=headers), DENIED)
    headers = {"Authorization": "Bearer " + make_token(service.host_root, roles="rootadmin")}
    for path in ACCESS:
        assert service.post(API + path, headers=headers).status_code != 401, path


def test_valid_tokens_reach_the_handler_however_they_come(service):
    token = make_token(service.host_root)
    ok = [
        {"headers": {"Authorization": "Bearer " + token}},
        {"headers": {"Authorization": "bEaReR " + token}},
        {"headers": {"Authorization": token}},
        {"params": {"access_token": token}},
        {"data": {"access_token": token}},  # url-encoded body
        {"headers": {"Authorization": "Bearer " + make_token(service.host_root, "sauth")}},
        {"headers": {"Authorization": "Bearer " + signed(service, {"type": "uauth", "sub": "a",
                                                                    "roles": "executeadmin"},
                                                           "RS512")}},
    ]
    for kw in ok:
        r = service.post(NOOP, **kw)
        assert (r.status_code, r.content) == (200, b""), kw


def test_refused_tokens_get_the_error_document(service):
    h = service.host_root
    now = int(time.time())
    claims = {"type": "uauth", "sub": "cn=tester", "roles": "executeadmin"}
    pub = (h.pki / "server.crt").read_bytes()
    hs_input = b64(b'{"alg":"HS256","typ":"JWT"}') + "." + b64(json.dumps(claims).encode())
    hs = hs_input + "." + b64(hmac.new(pub, hs_input.encode(), hashlib.sha256).digest())
    good = make_token(h)
    cases = [
        ({"Authorization": "Bearer " + make_token(h, lifetime=-1)},
         invalid("token has invalid claims: token is expired")),
        ({"Authorization": "Bearer " + signed(service, dict(claims, nbf=now + 3600))},
         invalid("token has invalid claims: token is not valid yet")),
        ({"Authorization": "Bearer " + hs},
         invalid("token is unverifiable: error while executing keyfunc: unexpected signing "
                 "method: HS256")),
        ({"Authorization": "Bearer " + signed(service, claims, "PS256")},
         invalid("token is unverifiable: error while executing keyfunc: unexpected signing "
                 "method: PS256")),
        ({"Authorization": "Bearer " + good + "=="},
         invalid("token is malformed: could not base64 decode signature: illegal base64 data "
                 "at input byte 342")),
        ({"Authorization": "Bearer " + good.rsplit(".", 1)[0]},
         invalid("token is malformed: token contains an invalid number of segments")),
        ({"Authorization": "Token " + good},
         invalid("token is malformed: could not base64 decode header: illegal base64 data at "
                 "input byte 5")),
        ({"Authorization": "Bearer " + make_token(h, "uref")}, BAD_TYPE),
        ({"Authorization": "Bearer " + make_token(h, type=7)}, BAD_TYPE),
        ({"Authorization": "Bearer " + make_token(h, roles=["executeadmin"])}, DENIED),
        ({"Authorization": "Bearer " + signed(service, {"type": "uauth",
                                                         "roles": "executeadmin"})},
         doc("ErrTokenInvalidOrExpired", UNKNOWN, "Token validataion failed")),
    ]
    for headers, expected in cases:
        assert_refused(service.post(NOOP, headers=headers), expected)
    # A bare "Bearer " is the (empty) token; the argument is not consulted.
    assert_refused(service.post(NOOP, headers={"Authorization": "Bearer "},
                                params={"access_token": good}),
                   invalid("token is malformed: token contains an invalid number of segments"))


def test_refresh_routes_take_refresh_tokens_only(service):
    h = service.host_root
    for path in REFRESH:
        ref = make_token(h, "uref")
        uref = {"Authorization": "Bearer " + ref}
        # Through the frame to the route, which renews a pair of one login.
        jti = jwt.decode(ref, options={"verify_signature": False})["jti"]
        pair = {"reftoken": ref, "authtoken": make_token(h, "uauth", jti=jti)}
        assert service.post(API + path, headers=uref, json=pair).status_code == 200, path
        for token_type in ("uauth", "sauth", "sref"):
            headers = {"Authorization": "Bearer " + make_token(h, token_type)}
            assert_refused(service.post(API + path, headers=headers), BAD_TYPE)
        # Text in the query never picks the kind of token.
        sref = {"Authorization": "Bearer " + make_token(h, "sref")}
        assert_refused(service.post(API + path, headers=sref, params={"next": "/auth/srv/"}),
                       BAD_TYPE)
        expired = {"Authorization": "Bearer " + make_token(h, "uref", lifetime=-5)}
        assert_refused(service.post(API + path, headers=expired),
                       invalid("token has invalid claims: token is expired"))


def test_the_log_never_holds_the_token(host_root, start_service):
    svc = start_service(host_root, args=["-loglvl", "debug"])
    token = make_token(host_root, roles="readadmin")
    assert svc.post(NOOP, params={"a": "1", "access_token": token}).status_code == 401
    assert svc.post(NOOP, headers={"Authorization": "Bearer " + token}).status_code == 401
    svc.stop()
    log = svc.log_text()
    assert "/api/v1/config/createservercerts?a=1" in log
    assert token.rsplit(".", 1)[1] not in log
    assert "access_token" not in log
