"""Tokens for black-box tests, signed with the test server key (the service's token key)."""

import time
import uuid

import jwt


def make_token(host_root, token_type="uauth", roles="executeadmin", lifetime=120, **extra):
    now = int(time.time())
    claims = {"jti": str(uuid.uuid4()), "type": token_type, "iss": "qel", "iat": now,
              "exp": now + lifetime, "sub": "cn=tester", "roles": roles, "uid": ""}
    claims.update(extra)
    key = (host_root.pki / "server.key").read_text()
    return jwt.encode(claims, key, algorithm="RS256")


def bearer(host_root, token_type="uauth"):
    return {"Authorization": "Bearer " + make_token(host_root, token_type)}
