"""The directory login and the two renewal routes against slapd, with the tokens checked by
PyJWT against the public key of the service's certificate."""

import base64
import json
import os
import time

import jwt
import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization

from conftest import QEL_ETC
from keymaterial import OAEP, write_key_pair
from servers import (ZK_PASSWORD, ZK_USER, Listener, case_proxy, ldap_stall,  # noqa: F401
                     mariadb, slapd, zk_acl, zookeeper)
from tokens import bearer

LOGIN = "/api/v1/config/validateldapcreds"
RENEW_AUTH = "/api/v1/config/refreshauthtoken"
RENEW_REF = "/api/v1/config/refreshrefreshtoken"
READBACK = "/api/v1/config/getqelconfiguration"
LDAPHOST_NODE = "/kandorwell/qel/config/ldaphost"
LDAPADMIN_NODE = "/kandorwell/qel/config/ldapadmin"
# Where a configuration writes the product key file, and where it lies after a credential update.
KEY_FILE = QEL_ETC + "/.creds/.encQELKey"
MOVED_KEY_FILE = QEL_ETC + "/.encQELKey"
# The directory time-out of the services below, in place of the 60 s of a real run.
SHORT = {"QEL_DIRECTORY_TIMEOUT_MS": "400"}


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
    """The store as a configuration leaves it: the directory and its administrator."""
    zookeeper.ensure_path("/kandorwell/qel/config", acl=zk_acl())
    for node, value in ((LDAPHOST_NODE, address), (LDAPADMIN_NODE, "uid=qeladmin")):
        if zookeeper.exists(node):
            zookeeper.set(node, value.encode())
        else:
            zookeeper.create(node, value.encode(), acl=zk_acl())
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


def test_login_fails_closed_once_configured(host_root, start_service, slapd, zookeeper):
    """On a configured installation whose directory cannot be read or is not stored, the login
    is refused before it contacts the directory it names; before the first configuration the
    same request goes there."""
    listener = Listener()
    creds = {"ldap_admin_dn": slapd.ADMIN_DN, "ldap_pass": slapd.ADMIN_PASSWORD,
             "qelcacert": slapd.ca}
    no_zk = ("The configured directory cannot be read: no coordination store is set "
             "(ZK_URI is empty)")
    try:
        cases = [
            # name, key file, ZK_URI given, stored "ldaphost", the refusal's detail
            ("restarted without ZK_URI", KEY_FILE, False, slapd.address, no_zk),
            ("the key file where a credential update keeps it", MOVED_KEY_FILE, False,
             slapd.address, no_zk),
            ("no directory stored", KEY_FILE, True, "",
             'The installation is configured but no directory is stored ("ldaphost" is empty)'),
        ]
        for name, key_file, zk_given, stored, detail in cases:
            for k in (KEY_FILE, MOVED_KEY_FILE):
                host_root.remove(k)
            host_root.write(key_file, b"wrapped key", mode=0)
            configure_directory(zookeeper, host_root, stored)
            svc = start_service(host_root, env=dict(SHORT, ZK_URI=zookeeper.uri) if zk_given
                                else SHORT)
            for fields in ({"ldap_host": listener.address}, {}):
                r = svc.post(LOGIN, json=dict(creds, **fields))
                assert r.status_code == 401, (name, fields, r.text)
                assert error(r)["code"] == "ErrAccessDenied", name
                assert error(r)["detail"].startswith(detail), (name, r.text)
            svc.stop()

        # A read-back request that sets "zk_uri" to "" drops the store's connection and address.
        configure_directory(zookeeper, host_root, slapd.address)
        svc = start_service(host_root, env=dict(SHORT, ZK_URI=zookeeper.uri))
        r = svc.post(LOGIN, json=dict(creds, ldap_host=listener.address))
        assert r.status_code == 401 and "only against the configured directory" in r.text
        r = svc.post(READBACK, json={"zk_uri": ""}, headers=bearer(host_root))
        assert r.status_code == 200, r.text
        for fields in ({"ldap_host": listener.address}, {}):
            r = svc.post(LOGIN, json=dict(creds, **fields))
            assert r.status_code == 401, (fields, r.text)
            assert error(r)["detail"].startswith(no_zk), r.text
        svc.stop()
        assert listener.accepted == 0

        # Control: before the first configuration the same request does go to that directory
        # (which never answers, so the handshake gives up at the time-out).
        for k in (KEY_FILE, MOVED_KEY_FILE):
            host_root.remove(k)
        svc = start_service(host_root, env=SHORT)
        r = svc.post(LOGIN, json=dict(creds, ldap_host=listener.address))
        assert r.status_code == 500, r.text
        assert "tls: handshake: i/o timeout" in error(r)["message"]
        assert listener.accepted == 1
    finally:
        listener.close()


def test_hostile_login_values(host_root, start_service, slapd):
    listener = Listener()
    port = int(listener.address.rsplit(":", 1)[1])
    fifo = host_root.path("ca.fifo")
    os.mkfifo(fifo)
    ca = (host_root.pki / "ca.crt").read_text()
    big = host_root.write("big-ca.pem", ca * (2 * 1024 * 1024 // len(ca)))
    svc = start_service(host_root, env=SHORT)
    good = {"ldap_host": slapd.address, "ldap_admin_dn": slapd.ADMIN_DN,
            "ldap_pass": slapd.ADMIN_PASSWORD, "qelcacert": slapd.ca}
    half_mb = "x" * (512 * 1024)
    try:
        cases = [
            # name, fields replaced, status, code, text in the message or detail
            ("NUL in the DN", {"ldap_admin_dn": slapd.ADMIN_DN + "\0x"}, 500,
             "ErrInternalError", "text holds a NUL byte"),
            ("CR LF in the DN", {"ldap_admin_dn": "uid=x\r\nlevel=fatal,dc=example,dc=org"},
             500, "ErrInternalError", "LDAP Result Code"),
            ("NUL in the password", {"ldap_pass": slapd.ADMIN_PASSWORD + "\0"}, 500,
             "ErrInternalError", "Invalid credentials"),
            ("a half-megabyte DN", {"ldap_admin_dn": half_mb}, 500, "ErrInternalError", ""),
            ("a half-megabyte password", {"ldap_pass": half_mb}, 500, "ErrInternalError", ""),
            # The resolver would read the host up to the NUL, or the port modulo 65536: both
            # would reach the listener.
            ("NUL in the host", {"ldap_host": f"127.0.0.1\0.other:{port}"}, 500,
             "ErrInternalError", "control character in address"),
            ("CR LF in the host", {"ldap_host": f"127.0.0.1\r\n:{port}"}, 500,
             "ErrInternalError", "control character in address"),
            ("a port past 65535", {"ldap_host": f"127.0.0.1:{port + 65536}"}, 500,
             "ErrInternalError", "invalid port"),
            ("no port", {"ldap_host": "127.0.0.1"}, 500, "ErrInternalError",
             "missing port in address"),
            ("a half-megabyte host", {"ldap_host": half_mb}, 500, "ErrInternalError",
             "missing port in address"),
            # The part before the NUL is the right CA file.
            ("NUL in the CA path", {"qelcacert": slapd.ca + "\0x"}, 500, "ErrInternalError",
             "invalid argument"),
            ("a CA path naming a pipe", {"qelcacert": str(fifo)}, 500, "ErrInternalError",
             "not a regular file"),
            ("a CA file past 1 MiB", {"qelcacert": str(big)}, 500, "ErrInternalError",
             "file too large"),
            ("the DN a number", {"ldap_admin_dn": 5}, 500, "ErrInternalError",
             "cannot unmarshal number"),
            ("the password a list", {"ldap_pass": ["x"]}, 500, "ErrInternalError",
             "cannot unmarshal array"),
            ("the host an object", {"ldap_host": {"h": 1}}, 500, "ErrInternalError",
             "cannot unmarshal object"),
            ("the CA path true", {"qelcacert": True}, 500, "ErrInternalError",
             "cannot unmarshal bool"),
        ]
        for name, fields, status, code, text in cases:
            r = svc.post(LOGIN, json=dict(good, **fields), timeout=30)
            assert r.status_code == status, (name, r.text[:300])
            e = error(r)
            assert e["code"] == code, name
            assert text in e["message"] + e["detail"], (name, r.text[:300])
        assert listener.accepted == 0
        # Still serving, and every log line is one entry: no value broke a line.
        assert svc.post(LOGIN, json=good).status_code == 200
        lines = svc.log_text().splitlines()
        assert lines and all(line.startswith("time=") for line in lines)
    finally:
        listener.close()


def test_a_directory_that_never_answers_frees_the_login(host_root, start_service, pki):
    svc = start_service(host_root, env=SHORT)
    silent, binds = ldap_stall(pki, "silent"), ldap_stall(pki, "bind")
    try:
        cases = [
            ("the bind", silent, "ldap: bind: no answer within 400ms"),
            ("the search of the entry, after an answered bind", binds,
             "ldap: search: no answer within 400ms"),
        ]
        for name, directory, text in cases:
            start = time.monotonic()
            r = svc.post(LOGIN, json={"ldap_host": directory.address,
                                      "qelcacert": str(pki / "ca.crt"),
                                      "ldap_admin_dn": "uid=someone,dc=example,dc=org",
                                      "ldap_pass": "Some-pw-1"}, timeout=30)
            took = time.monotonic() - start
            assert r.status_code == 500, (name, r.text)
            assert error(r)["message"] == 'LDAP Result Code 200 "Network Error": ' + text, name
            assert 0.4 <= took < 10, (name, took)
    finally:
        silent.stop()
        binds.stop()


def test_renewals_follow_the_roles_once_they_exist(host_root, start_service, slapd, zookeeper,
                                                   mariadb):
    configure_directory(zookeeper, host_root, slapd.address)
    svc = start_service(host_root, env=dict(auth_db_env(mariadb), ZK_URI=zookeeper.uri))
    mariadb.sql("DROP DATABASE IF EXISTS QELCore")
    # Both logged in while no role was stored.
    admin = svc.post(LOGIN, json={"ldap_admin_dn": slapd.ADMIN_DN,
                                  "ldap_pass": slapd.ADMIN_PASSWORD}).json()
    reader = svc.post(LOGIN, json={"ldap_admin_dn": slapd.READER_DN,
                                   "ldap_pass": slapd.READER_PASSWORD}).json()
    mariadb.sql("INSERT INTO QELCore.authroles VALUES "
                f"('qeladmin', '{slapd.ADMIN_DN.lower()}', 'rootadmin', 'user')")
    needs_auth = ("Renewing a refresh token needs the access token of its login once "
                  "administrator roles exist")
    no_role = "The administrator has no role"
    cases = [
        # name, route, login whose refresh token is the bearer, body, the refusal's detail
        ("an access token whose DN has a role", RENEW_AUTH, admin,
         {"reftoken": admin["reftoken"], "authtoken": admin["authtoken"]}, None),
        ("an access token whose DN has none", RENEW_AUTH, reader,
         {"reftoken": reader["reftoken"], "authtoken": reader["authtoken"]}, no_role),
        ("a refresh token beside its login's access token", RENEW_REF, admin,
         {"reftoken": admin["reftoken"], "authtoken": admin["authtoken"]}, None),
        ("a refresh token alone", RENEW_REF, admin, {"reftoken": admin["reftoken"]}, needs_auth),
        ("a refresh token beside another login's access token", RENEW_REF, reader,
         {"reftoken": reader["reftoken"], "authtoken": admin["authtoken"]}, needs_auth),
        ("a refresh token of a login whose DN has no role", RENEW_REF, reader,
         {"reftoken": reader["reftoken"], "authtoken": reader["authtoken"]}, no_role),
    ]
    for name, path, owner, body, refusal in cases:
        r = svc.post(path, json=body, headers={"Authorization": "Bearer " + owner["reftoken"]})
        if refusal is None:
            assert r.status_code == 200, (name, r.text)
        else:
            assert r.status_code == 401, (name, r.text)
            assert (error(r)["code"], error(r)["detail"]) == ("ErrAccessDenied", refusal), name
    secrets_absent(svc, admin["authtoken"], admin["reftoken"], reader["reftoken"], "Auth4db")


EXCHANGE = "/api/v1/config/registerscalewithqel"
SERVERKEY_NODE = "/kandorwell/qel/config/datascale/serverkey"
QELKEY_NODE = "/kandorwell/qel/config/qelkey"


def test_key_exchange_keeps_the_services_own_store(host_root, start_service, slapd, zookeeper,
                                                   mariadb, pki):
    """The key exchange (no token, a client certificate) writes its copy to the service's own
    store whatever store its body names: a listener posing as the store receives nothing, and
    the logins, which read the directory from that store, go on working."""
    configure_directory(zookeeper, host_root, slapd.address)
    pair = write_key_pair(host_root)
    qel_key = os.urandom(32)
    wrapped = pair.public_key().encrypt(qel_key, OAEP)
    if zookeeper.exists(QELKEY_NODE):
        zookeeper.set(QELKEY_NODE, wrapped)
    else:
        zookeeper.create(QELKEY_NODE, wrapped, acl=zk_acl())
    mariadb.sql("DROP DATABASE IF EXISTS QELCore")
    posing = Listener()
    svc = start_service(host_root, env=dict(auth_db_env(mariadb), ZK_URI=zookeeper.uri))
    creds = {"ldap_admin_dn": slapd.ADMIN_DN, "ldap_pass": slapd.ADMIN_PASSWORD}
    key = base64.b64encode(pair.public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.PKCS1)).decode()

    def exchange(zk_uri, **changes):
        body = dict({"zk_uri": zk_uri, "key": key, "configured": False, "uuid": ""}, **changes)
        return svc.post(EXCHANGE, json=body, cert=(str(pki / "client.crt"),
                                                   str(pki / "client.key")), timeout=60)

    def copy_holds_the_key(reply):
        assert reply.status_code == 200, reply.text
        data, _ = zookeeper.get(f"{SERVERKEY_NODE}/{reply.json()['uuid']}")
        assert pair.decrypt(data, OAEP) == qel_key

    try:
        # The posing address first: the service's first store use since its start.
        for zk_uri in (posing.address, "", zookeeper.uri):
            copy_holds_the_key(exchange(zk_uri))
            r = svc.post(LOGIN, json=creds)
            assert r.status_code == 200, (zk_uri, r.text)
        # A read-back drops the shared connection: the next dial still goes to the own store.
        r = svc.post(READBACK, json={"zk_uri": zookeeper.uri}, headers=bearer(host_root))
        assert r.status_code == 200, r.text
        copy_holds_the_key(exchange(posing.address))
        # A failed exchange changes nothing either.
        r = exchange(posing.address, key="")
        assert r.status_code == 500, r.text
        r = svc.post(LOGIN, json=creds)
        assert r.status_code == 200, r.text
        assert posing.accepted == 0
        out = svc.stdout_text()
        assert out.count(f"Zookeeper URI:: {zookeeper.uri}\n") == 5
        assert f"Zookeeper URI:: {posing.address}" not in out
        assert f"The key exchange's zk_uri {posing.address} is not used" in svc.log_text()
    finally:
        posing.close()
