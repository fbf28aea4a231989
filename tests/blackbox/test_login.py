"""The directory login and the two renewal routes against slapd, with the tokens checked by
PyJWT against the public key of the service's certificate."""

import json
import time

import jwt
import pytest
from cryptography import x509

from conftest import QEL_ETC
from servers import (ZK_PASSWORD, ZK_USER, Listener, case_proxy, mariadb,  # noqa: F401
                     slapd, zk_acl, zookeeper)

LOGIN = "/api/v1/config/validateldapcreds"
RENEW_AUTH = "/api/v1/config/refreshauthtoken"
RENEW_REF = "/api/v1/config/refreshrefreshtoken"
LDAPHOST_NODE = "/kandorwell/qel/config/ldaphost"


def public_key(host_root):
    cert = x509.load_pem_x509_certificate((host_root.pki / "server.crt").read_bytes())
    return cert.public_key()


def verify(host_root, token):
    assert jwt.get_unverified_header(token)["alg"] == "RS256"
    return jwt.decode(token, public_key(host_root), algorithms=["RS256"],
                      options={"verify_iat": False})


def sign(host_root, claims):
    return jwt.encode(claims, (host_root.pki / "server.key").read_text(), algorithm="RS256")


def login(svc, directory, dn=None, password=None, **extra):
    body = {"ldap_host": directory.address, "ldap_admin_dn": dn or directory.ADMIN_DN,
            "ldap_pass": password or directory.ADMIN_PASSWORD, "qelcacert": directory.ca}
    body.update(extra)
    return svc.post(LOGIN, json=body)


def error(reply):
    return json.loads(reply.text)["error"]


def secrets_absent(svc, *texts):
    seen = svc.log_text() + svc.stdout_text() + svc.stderr_text()
    for t in texts:
        assert t not in seen


@pytest.fixture
def svc(host_root, start_service):
    return start_service(host_root)


def test_login_issues_tokens_that_pyjwt_verifies(svc, host_root, slapd, pki):
    proxy = case_proxy(pki, slapd)
    try:
        cases = [
            ("slapd's own spelling uidNumber", slapd.address, slapd.ADMIN_DN,
             slapd.ADMIN_PASSWORD, ""),
            ("a directory spelling it uidnumber", proxy.address, slapd.ADMIN_DN,
             slapd.ADMIN_PASSWORD, "1001"),
            ("no uid at all", proxy.address, slapd.NOUID_DN, slapd.NOUID_PASSWORD, ""),
        ]
        jtis = set()
        for name, address, dn, password, uid in cases:
            r = svc.post(LOGIN, json={"ldap_host": address, "ldap_admin_dn": dn,
                                      "ldap_pass": password, "qelcacert": slapd.ca})
            assert r.status_code == 200, (name, r.text)
            assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
            assert r.text.endswith("}\n")
            body = r.json()
            assert list(body) == ["uid", "reftoken", "authtoken"]
            assert body["uid"] == uid, name
            auth = verify(host_root, body["authtoken"])
            ref = verify(host_root, body["reftoken"])
            assert set(ref) == {"jti", "type", "iss", "iat", "exp"}
            assert ref["type"] == "uref" and ref["iss"] == "qel"
            assert ref["exp"] - ref["iat"] == 360
            assert set(auth) == {"jti", "type", "uid", "sub", "roles", "iss", "iat", "exp"}
            assert auth["jti"] == ref["jti"] and len(auth["jti"]) == 36
            assert auth["type"] == "uauth" and auth["roles"] == "executeadmin"
            assert auth["uid"] == uid and auth["sub"] == dn
            assert auth["exp"] - auth["iat"] == 120
            jtis.add(auth["jti"])
            secrets_absent(svc, password, body["authtoken"], body["reftoken"])
        assert len(jtis) == len(cases)
    finally:
        proxy.stop()


def test_refused_logins(svc, slapd):
    listener = Listener()
    try:
        cases = [
            ("empty password", {"ldap_host": listener.address, "ldap_admin_dn": slapd.ADMIN_DN,
                                "ldap_pass": ""}, 400, "ErrInvalidInputFormat"),
            ("empty DN", {"ldap_host": listener.address, "ldap_admin_dn": "",
                          "ldap_pass": "x"}, 400, "ErrInvalidInputFormat"),
            ("no DN key at all", {"ldap_host": listener.address, "ldap_pass": "x"}, 400,
             "ErrInvalidInputFormat"),
            ("wrong password", {"ldap_host": slapd.address, "ldap_admin_dn": slapd.ADMIN_DN,
                                "ldap_pass": "Wrong-pw-9", "qelcacert": slapd.ca}, 500,
             "ErrInternalError"),
            ("no port", {"ldap_host": "127.0.0.1", "ldap_admin_dn": slapd.ADMIN_DN,
                         "ldap_pass": "x", "qelcacert": slapd.ca}, 500, "ErrInternalError"),
            ("CA file missing", {"ldap_host": slapd.address, "ldap_admin_dn": slapd.ADMIN_DN,
                                 "ldap_pass": "x", "qelcacert": "/nonexistent/ca.pem"}, 500,
             "ErrInternalError"),
        ]
        for name, body, status, code in cases:
            r = svc.post(LOGIN, json=body)
            assert r.status_code == status, (name, r.text)
            assert error(r)["code"] == code, name
        assert listener.accepted == 0
        r = svc.post(LOGIN, json={"ldap_host": slapd.address, "ldap_admin_dn": slapd.ADMIN_DN,
                                  "ldap_pass": "Wrong-pw-9", "qelcacert": slapd.ca})
        assert 'LDAP Result Code 49 "Invalid credentials"' in error(r)["message"]
        r = svc.post(LOGIN, json={"ldap_admin_dn": slapd.ADMIN_DN, "ldap_pass": "x",
                                  "ldap_host": "127.0.0.1", "qelcacert": slapd.ca})
        assert "missing port in address" in error(r)["message"]
        secrets_absent(svc, "Wrong-pw-9")
    finally:
        listener.close()


def test_bodies_that_are_not_the_request(svc, host_root, slapd):
    ok = login(svc, slapd).json()
    bearer = {"Authorization": "Bearer " + ok["reftoken"]}
    cases = [
        (LOGIN, b"", 500, "ErrInternalError", "EOF"),
        (LOGIN, b"ldap", 500, "ErrInternalError", "invalid character 'l'"),
        (LOGIN, b'{"ldap_admin_dn": 5, "ldap_pass": "x"}', 500, "ErrInternalError",
         "json: cannot unmarshal number into Go struct field"),
        (RENEW_AUTH, b"[", 400, "ErrInvalidInputFormat", ""),
        (RENEW_AUTH, b'{"reftoken": true}', 400, "ErrInvalidInputFormat", ""),
        (RENEW_REF, b"nope", 400, "ErrInvalidInputFormat", ""),
    ]
    for path, body, status, code, text in cases:
        r = svc.post(path, data=body, headers=bearer)
        assert r.status_code == status, (path, body, r.text)
        e = error(r)
        assert e["code"] == code
        assert text in e["message"] + e["detail"]
    r = svc.post(RENEW_AUTH, data=b"[", headers=bearer)
    assert error(r)["detail"].startswith(
        "Error while decoding the user's request to refresh auth token, ")
    r = svc.post(RENEW_REF, data=b"[", headers=bearer)
    assert error(r)["detail"].startswith(
        "Error while decoding the user's request to refresh refresh token, ")


def test_renewals(svc, host_root, slapd):
    first = login(svc, slapd).json()
    second = login(svc, slapd).json()
    old = verify(host_root, first["authtoken"])
    now = int(time.time())
    expired_auth = sign(host_root, dict(old, iat=now - 180, exp=now - 60))
    ref_claims = verify(host_root, first["reftoken"])
    expired_ref = sign(host_root, dict(ref_claims, iat=now - 420, exp=now - 60))
    bearer = {"Authorization": "Bearer " + first["reftoken"]}

    # An access token that expired a minute ago, renewed with its own refresh token.
    r = svc.post(RENEW_AUTH, json={"reftoken": first["reftoken"], "authtoken": expired_auth},
                 headers=bearer)
    assert r.status_code == 200, r.text
    assert r.headers["Content-Type"] == "application/json"
    assert r.text.endswith("}\n")
    body = r.json()
    assert body["reftoken"] == ""
    renewed = verify(host_root, body["authtoken"])
    assert {k: v for k, v in renewed.items() if k not in ("iat", "exp")} == \
        {k: v for k, v in old.items() if k not in ("iat", "exp")}
    assert renewed["exp"] - renewed["iat"] == 120 and renewed["exp"] >= now + 119

    # The refresh token of another login.
    r = svc.post(RENEW_AUTH, json={"reftoken": second["reftoken"],
                                   "authtoken": first["authtoken"]}, headers=bearer)
    assert r.status_code == 401
    assert error(r)["code"] == "ErrTokenInvalidOrExpired"
    assert error(r)["detail"] == "Mismatch between user refresh and auth token for user "

    # The refresh route keeps the jti, so the renewed refresh token renews this login's tokens.
    r = svc.post(RENEW_REF, json={"reftoken": first["reftoken"]}, headers=bearer)
    assert r.status_code == 200 and r.headers["Content-Type"] == "application/json"
    body = r.json()
    assert body["authtoken"] == ""
    renewed_ref = verify(host_root, body["reftoken"])
    assert renewed_ref["jti"] == ref_claims["jti"] and renewed_ref["type"] == "uref"
    assert renewed_ref["exp"] - renewed_ref["iat"] == 360
    r = svc.post(RENEW_AUTH, json={"reftoken": body["reftoken"], "authtoken": expired_auth},
                 headers=bearer)
    assert r.status_code == 200, r.text

    # An expired refresh token in the body, under a bearer token the frame accepts.
    for path, payload in [(RENEW_AUTH, {"reftoken": expired_ref, "authtoken": expired_auth}),
                          (RENEW_REF, {"reftoken": expired_ref})]:
        r = svc.post(path, json=payload, headers=bearer)
        assert r.status_code == 500, (path, r.text)
        assert error(r)["code"] == "ErrUndefined"
        assert error(r)["detail"] == "User Refresh token expired"

    # A token that is not one.
    r = svc.post(RENEW_REF, json={"reftoken": "abc.def.ghi"}, headers=bearer)
    assert r.status_code == 401
    assert error(r)["detail"].startswith("User Refresh token validation failed <-> ")

    secrets_absent(svc, first["authtoken"], first["reftoken"], second["reftoken"], expired_auth,
                   expired_ref, slapd.ADMIN_PASSWORD)


def configure_directory(zookeeper, host_root, address):
    zookeeper.ensure_path("/kandorwell/qel/config", acl=zk_acl())
    if zookeeper.exists(LDAPHOST_NODE):
        zookeeper.set(LDAPHOST_NODE, address.encode())
    else:
        zookeeper.create(LDAPHOST_NODE, address.encode(), acl=zk_acl())
    host_root.write(QEL_ETC + "/zkdigest.config", f"user={ZK_USER}\npassword={ZK_PASSWORD}\n")


def auth_db_env(mariadb):
    """The authentication database settings, from the environment while none are stored."""
    mariadb.sql("CREATE USER IF NOT EXISTS 'auth'@'%' IDENTIFIED BY 'Auth4db'; "
                "GRANT ALL ON *.* TO 'auth'@'%';")
    return {"DB_URI": mariadb.address, "DB_USER": "auth", "DB_PASS": "Auth4db"}


def test_configured_directory_only(host_root, start_service, slapd, zookeeper, mariadb):
    configure_directory(zookeeper, host_root, slapd.address)
    # A configured directory comes with a configured authentication database (no role yet).
    svc = start_service(host_root, env=dict(auth_db_env(mariadb), ZK_URI=zookeeper.uri))
    other = Listener()
    try:
        default_ca = str(host_root.path(QEL_ETC + "/certs/rootCAs/SSCert.pem"))
        cases = [
            ("another directory", {"ldap_host": other.address}, 401),
            ("another CA file", {"ldap_host": slapd.address, "qelcacert": slapd.ca}, 401),
            ("the configured directory", {"ldap_host": slapd.address}, 200),
            ("the configured directory by default", {}, 200),
            ("the installed CA file named", {"qelcacert": default_ca}, 200),
        ]
        for name, fields, status in cases:
            body = {"ldap_admin_dn": slapd.ADMIN_DN, "ldap_pass": slapd.ADMIN_PASSWORD}
            body.update(fields)
            r = svc.post(LOGIN, json=body)
            assert r.status_code == status, (name, r.text)
            if status == 401:
                assert error(r)["code"] == "ErrAccessDenied"
        assert other.accepted == 0
    finally:
        other.close()


def test_roles_decide_once_configured(host_root, start_service, slapd, zookeeper, mariadb):
    configure_directory(zookeeper, host_root, slapd.address)
    svc = start_service(host_root, env=dict(auth_db_env(mariadb), ZK_URI=zookeeper.uri))
    creds = {"ldap_admin_dn": slapd.ADMIN_DN, "ldap_pass": slapd.ADMIN_PASSWORD}

    # No role stored yet: the login opens (here: creates) the authentication database and goes
    # through.
    mariadb.sql("DROP DATABASE IF EXISTS QELCore")
    r = svc.post(LOGIN, json=creds)
    assert r.status_code == 200, r.text

    mariadb.sql("INSERT INTO QELCore.authroles VALUES "
                "('other', 'uid=other,ou=people,dc=example,dc=org', 'rootadmin', 'user')")
    r = svc.post(LOGIN, json=creds)
    assert r.status_code == 401, r.text
    assert json.loads(r.text)["error"]["code"] == "ErrAccessDenied"

    mariadb.sql("INSERT INTO QELCore.authroles VALUES "
                f"('qeladmin', '{slapd.ADMIN_DN.lower()}', 'executeadmin', 'user')")
    r = svc.post(LOGIN, json=creds)
    assert r.status_code == 200, r.text
    # The tokens keep their claims whatever the stored role.
    assert verify(host_root, r.json()["authtoken"])["roles"] == "executeadmin"

    # A role table that cannot be read refuses.
    mariadb.stop()
    try:
        r = svc.post(LOGIN, json=creds, timeout=60)
        assert r.status_code == 401, r.text
    finally:
        mariadb.start()
    secrets_absent(svc, "Auth4db", slapd.ADMIN_PASSWORD)
