"""The key-pair, schema and database-credential routes through the running service: key files
checked with openssl, coordination-store nodes read back with kazoo from a real TLS ZooKeeper,
schemas read back with the mariadb client from a private MariaDB."""

import os
import stat
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from types import SimpleNamespace

import pytest

from conftest import CERTS, QEL_ETC, SOURCE_DIR, make_host_root
from keymaterial import OAEP, open_blob, seal, write_key_pair
from programs import REPLY_WAIT, error_of
from servers import (DB_PASSWORD, DB_USER, ZK_PASSWORD, ZK_USER, Listener, mariadb,  # noqa: F401
                     zk_acl, zookeeper)
from tokens import bearer

CHAIN = "/api/v1/config/createchaincerts"
SCHEMA = "/api/v1/config/initializekeysanddb"
CONN_PARAM = "/api/v1/config/updatedbconnparam"
CREDS = "/api/v1/config/updatedbcreds"
CREDS_FILE = QEL_ETC + "/.encQELCreds"
CONFIG_NODE = "/kandorwell/qel/config"


def openssl(*args):
    return subprocess.run(["openssl", *args], check=True, capture_output=True, text=True).stdout


@pytest.fixture(scope="module")
def env(module_service, zookeeper):  # noqa: F811
    m = module_service("keys_db")
    m.host.write(QEL_ETC + "/zkdigest.config", f"user={ZK_USER}\npassword={ZK_PASSWORD}\n",
                 mode=0o600)
    m.start(env={"ZK_URI": zookeeper.uri})
    m.zk = zookeeper
    return m


def post(e, path, **kw):
    return e.svc.post(path, headers=bearer(e.host), timeout=REPLY_WAIT, **kw)


def test_chain_certs(env):
    e = env
    certs = e.host.path(CERTS)
    private, public = certs / "eprivatekey.pem", certs / "epublickey.pem"
    r = post(e, CHAIN, data=b"not read")
    assert (r.status_code, r.content) == (200, b""), r.text

    # One PKCS #1 block each, mode 0640, the two halves of one key.
    assert private.read_text().startswith("-----BEGIN RSA PRIVATE KEY-----\n")
    assert private.read_text().count("-----BEGIN") == 1
    assert public.read_text().startswith("-----BEGIN RSA PUBLIC KEY-----\n")
    for f in (private, public):
        assert stat.S_IMODE(f.stat().st_mode) == 0o640
    assert "RSA key ok" in openssl("rsa", "-in", str(private), "-check", "-noout")
    assert openssl("rsa", "-in", str(private), "-noout", "-modulus") == \
        openssl("rsa", "-RSAPublicKey_in", "-in", str(public), "-noout", "-modulus")
    assert "Private-Key: (2048 bit" in openssl("rsa", "-in", str(private), "-noout", "-text")

    # A second run changes nothing; a private key without its public half gets it again (the
    # private key kept), and one that cannot be read is replaced by a new pair.
    first = private.read_bytes(), public.read_bytes()
    assert post(e, CHAIN).status_code == 200
    assert (private.read_bytes(), public.read_bytes()) == first
    public.unlink()
    assert post(e, CHAIN).status_code == 200
    assert (private.read_bytes(), public.read_bytes()) == first
    private.write_bytes(b"not a key")
    assert post(e, CHAIN).status_code == 200
    assert private.read_bytes() != b"not a key" and public.read_bytes() != first[1]
    assert openssl("rsa", "-in", str(private), "-noout", "-modulus") == \
        openssl("rsa", "-RSAPublicKey_in", "-in", str(public), "-noout", "-modulus")
    first = private.read_bytes(), public.read_bytes()

    # Without a private key a new pair replaces what is there.
    private.unlink()
    public.write_bytes(b"stale")
    assert post(e, CHAIN).status_code == 200
    assert openssl("rsa", "-in", str(private), "-noout", "-modulus") == \
        openssl("rsa", "-RSAPublicKey_in", "-in", str(public), "-noout", "-modulus")
    assert private.read_bytes() != first[0]


def test_connection_parameter(env):
    e = env
    r = post(e, CONN_PARAM, json={"db_conn_param": "charset=utf8mb4&timeout=5s"})
    assert (r.status_code, r.content) == (200, b""), r.text
    before = {name: e.zk.get(f"{CONFIG_NODE}/{name}")[0] for name in e.zk.get_children(CONFIG_NODE)}
    assert before["dbconnparam"] == b"charset=utf8mb4&timeout=5s"

    r = post(e, CONN_PARAM, json={"DB_CONN_PARAM": "charset=latin1", "db_uri": "ignored"})
    assert r.status_code == 200, r.text
    after = {name: e.zk.get(f"{CONFIG_NODE}/{name}")[0] for name in e.zk.get_children(CONFIG_NODE)}
    assert after == dict(before, dbconnparam=b"charset=latin1")

    for body, status, expected in (
            ({}, 400, ("ErrInputError", "An error occurred while reading the input request",
                       "One or more input parameters are missing, "
                       "One or more input parameters are missing")),
            ({"db_conn_param": ""}, 400, None),
            (b"[", 500, ("ErrInternalError", "An internal error occurred",
                         "Error while decoding the request, unexpected EOF")),
            ({"db_conn_param": 5}, 500, None)):
        kw = {"data": body} if isinstance(body, bytes) else {"json": body}
        r = post(e, CONN_PARAM, **kw)
        assert r.status_code == status, body
        if expected:
            assert error_of(r) == expected
    assert e.zk.get(f"{CONFIG_NODE}/dbconnparam")[0] == b"charset=latin1"


def wait_for(cond, timeout=30):
    deadline = time.monotonic() + timeout
    while not cond() and time.monotonic() < deadline:
        time.sleep(0.05)
    return cond()


def put_params(zk, params):
    zk.ensure_path(CONFIG_NODE, acl=zk_acl())
    for name, value in params.items():
        path = f"{CONFIG_NODE}/{name}"
        data = value if isinstance(value, bytes) else value.encode()
        if zk.exists(path):
            zk.set(path, data)
        else:
            zk.create(path, data, acl=zk_acl())


@pytest.fixture(scope="module")
def db(env, pki, mariadb):  # noqa: F811
    """The product key and the settings of the private MariaDB (TLS with a client certificate)
    in the store, as a whole configuration leaves them."""
    key = write_key_pair(env.host)
    qel_key = os.urandom(32)
    put_params(env.zk, {
        "qelkey": key.public_key().encrypt(qel_key, OAEP),
        "dburi": mariadb.address,
        "dbuser": DB_USER,
        "db_cred": seal(qel_key, DB_PASSWORD.encode()),
        "dbsecure": "yes",
        "dbclientca": str(pki / "ca.crt"),
        "dbclientcert": str(pki / "client.crt"),
        "dbclientkey": str(pki / "client.key"),
    })
    return SimpleNamespace(**vars(env), db=mariadb, qel_key=qel_key)


def test_schemas(db):
    e = db
    e.db.sql("DROP DATABASE IF EXISTS QELCore")
    schema = f'{{"zk_uri": "{e.zk.uri}"}}'.encode()

    # The whole body is one JSON value: text after it is refused before anything is done.
    for body, detail in ((schema + b" x", "invalid character 'x' after top-level value"),
                         (b"", "unexpected end of JSON input")):
        r = post(e, SCHEMA, data=body)
        assert r.status_code == 400, body
        assert error_of(r) == ("ErrInvalidInputFormat", "Input data format is invalid",
                               "JSON Unmarshalling failed, " + detail)
    assert e.db.sql("SHOW DATABASES LIKE 'QELCore'") == ""

    r = post(e, SCHEMA, data=schema + b"\n")
    assert (r.status_code, r.content) == (200, b""), r.text
    assert f"Zookeeper URI:: {e.zk.uri}\n" in e.svc.stdout_text()
    assert e.db.sql("SELECT table_name FROM information_schema.tables WHERE "
                    "table_schema='QELCore' AND table_type='BASE TABLE' ORDER BY 1").split() == [
        "collections", "core_chunk_journal", "core_encrypt_journal", "core_file_journal",
        "core_metadata_journal", "core_object_journal", "encrypt_policy", "encrypt_pool",
        "file_status_monitor", "integrity_runhistory", "policy_agents", "policy_cloudaccounts",
        "policy_policies", "policy_runhistory", "policy_tiers", "settings", "volumes"]
    assert e.db.sql("SELECT table_name FROM information_schema.views WHERE "
                    "table_schema='QELCore' ORDER BY 1").split() == [
        "policy_runinfo_latest", "policy_tiers_view"]
    columns = ("SELECT table_name, column_name, column_type, is_nullable, "
               "IFNULL(column_default, '-'), extra FROM information_schema.columns WHERE "
               "table_schema='QELCore' AND table_name NOT LIKE 'auth%' "
               "ORDER BY table_name, ordinal_position")
    golden = (SOURCE_DIR / "tests/schemas/mariadb_columns.txt").read_text()
    assert e.db.sql(columns) == golden

    # Again: the schema stays, the master policy stays one row, and no handle stays open.
    r = post(e, SCHEMA, json={"ZK_URI": e.zk.uri})
    assert r.status_code == 200, r.text
    assert e.db.sql(columns) == golden
    assert e.db.sql("SELECT name, masterid FROM QELCore.policy_policies") == \
        "___MASTER_POLICY___\t0\n"
    assert e.db.sql("SELECT name, value FROM QELCore.settings") == "stubsuffix\t_CBV\n"
    assert wait_for(lambda: e.db.sql(
        f"SELECT COUNT(*) FROM information_schema.processlist WHERE user='{DB_USER}'") == "0\n")


def params(zk):
    return {name: zk.get(f"{CONFIG_NODE}/{name}")[0] for name in zk.get_children(CONFIG_NODE)}


def creds_body(e, **changes):
    body = {"db_user": DB_USER, "db_pass": DB_PASSWORD, "db_uri": e.db.address,
            "db_secure": "yes", "db_client_ca": str(e.pki / "ca.crt"),
            "db_client_cert": str(e.pki / "client.crt"),
            "db_client_key": str(e.pki / "client.key"), "zkUri": e.zk.uri}
    body.update(changes)
    return body


def stored_password(e, host):
    """The password in "db_cred" and in the host's credentials file, each decrypted."""
    record = host.path(CREDS_FILE).read_bytes()
    assert record.startswith(b"DB_CRED=") and record.endswith(b"\n")
    return (open_blob(e.qel_key, e.zk.get(f"{CONFIG_NODE}/db_cred")[0]),
            open_blob(e.qel_key, record[len(b"DB_CRED="):-1]))


def test_database_credentials(db):
    e = SimpleNamespace(**vars(db))
    put_params(e.zk, {"dbuser": "previous", "db_cred": b"previous"})
    before = params(e.zk)

    # Refused before the login check or any write: a required field empty or missing (the
    # store address is "zkUri", not the "zk_uri" of the other routes), a wrong password, a
    # login the server refuses without TLS, a body that does not decode.
    missing = ("ErrInputError", "An error occurred while reading the input request",
               "One or more input parameters are missing, One or more input parameters are "
               "missing")
    failed = "Validating new credentials failed., "
    cases = [(creds_body(e, **{field: ""}), 400, missing)
             for field in ("db_user", "db_pass", "db_uri", "zkUri")]
    cases += [
        ({**{k: v for k, v in creds_body(e).items() if k != "zkUri"}, "zk_uri": e.zk.uri}, 400,
         missing),
        (creds_body(e, db_pass="wrong"), 400, failed),
        (creds_body(e, db_secure="no"), 400, failed),
        (b'{"db_user": 1}', 500, ("ErrInternalError", "An internal error occurred",
                                  "Error while decoding the request, json: cannot unmarshal "
                                  "number into Go struct field .db_user of type string")),
    ]
    for body, status, expected in cases:
        kw = {"data": body} if isinstance(body, bytes) else {"json": body}
        r = post(e, CREDS, **kw)
        assert r.status_code == status, (body, r.text)
        if isinstance(expected, str):
            code, _, detail = error_of(r)
            assert code == "ErrInputError" and detail.startswith(expected), r.text
        else:
            assert error_of(r) == expected
    assert params(e.zk) == before
    assert not e.host.path(CREDS_FILE).exists()

    # A login the server accepts: the user and the encrypted password are stored, nothing else.
    r = post(e, CREDS, json=creds_body(e))
    assert (r.status_code, r.content) == (200, b""), r.text
    after = params(e.zk)
    assert after["dbuser"] == DB_USER.encode()
    assert stored_password(e, e.host) == (DB_PASSWORD.encode(),) * 2
    assert {k: v for k, v in after.items() if k not in ("dbuser", "db_cred")} == \
        {k: v for k, v in before.items() if k not in ("dbuser", "db_cred")}


def test_concurrent_credential_updates(db):
    # Each update writes "dbuser" and "db_cred" conditionally on the version it has just read:
    # run side by side, some failed with "zk: version conflict".
    e = SimpleNamespace(**vars(db))
    with ThreadPoolExecutor(10) as pool:
        replies = list(pool.map(lambda _: post(e, CREDS, json=creds_body(e)), range(10)))
    assert [r.status_code for r in replies] == [200] * 10, [r.text for r in replies]
    assert e.zk.get(f"{CONFIG_NODE}/dbuser")[0] == DB_USER.encode()
    assert stored_password(e, e.host) == (DB_PASSWORD.encode(),) * 2


def test_database_credentials_name_the_store(db, pki, start_service, tmp_path):
    # A service that was started without a store address writes to the one the request names.
    e = SimpleNamespace(**vars(db))
    host = make_host_root(tmp_path / "fresh", pki)
    host.write(QEL_ETC + "/zkdigest.config", f"user={ZK_USER}\npassword={ZK_PASSWORD}\n",
               mode=0o600)
    put_params(e.zk, {"dbuser": "previous"})
    svc = start_service(host, env={"ZK_URI": ""})
    # Without the key pair that unwraps the product key nothing is stored, the user neither.
    r = svc.post(CREDS, json=creds_body(e), headers=bearer(host), timeout=REPLY_WAIT)
    assert r.status_code == 500, r.text
    code, _, detail = error_of(r)
    assert code == "ErrInternalError" and detail.startswith("Failed to get the qelKey, "), r.text
    assert e.zk.get(f"{CONFIG_NODE}/dbuser")[0] == b"previous"
    assert not host.path(CREDS_FILE).exists()

    for name in ("eprivatekey.pem", "epublickey.pem"):
        host.write(f"{CERTS}/{name}", e.host.path(f"{CERTS}/{name}").read_bytes())
    put_params(e.zk, {"dbuser": "previous"})
    r = svc.post(CREDS, json=creds_body(e), headers=bearer(host), timeout=REPLY_WAIT)
    assert (r.status_code, r.content) == (200, b""), r.text
    assert e.zk.get(f"{CONFIG_NODE}/dbuser")[0] == DB_USER.encode()
    assert stored_password(e, host) == (DB_PASSWORD.encode(),) * 2


def test_schemas_without_public_key(host_root, start_service):
    # The store address of the request would count each connection; none is made.
    listener = Listener()
    svc = start_service(host_root)
    try:
        for _ in range(2):
            r = svc.post(SCHEMA, json={"zk_uri": listener.address}, headers=bearer(host_root),
                         timeout=REPLY_WAIT)
            assert r.status_code == 500
            code, _, detail = error_of(r)
            assert code == "ErrConfigWriteFailed"
            assert detail == ("Failed to read public key, open " +
                              str(host_root.path(CERTS)) + "//epublickey.pem: no such file or "
                              "directory")
        assert listener.accepted == 0
        assert svc.proc.poll() is None
    finally:
        listener.close()
