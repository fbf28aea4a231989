"""The key-pair, schema and database-credential routes through the running service: key files
checked with openssl, coordination-store nodes read back with kazoo from a real TLS ZooKeeper."""

import signal
import stat
import subprocess
from types import SimpleNamespace

import pytest

from conftest import BINARY, CERTS, QEL_ETC, Service, make_host_root
from programs import REPLY_WAIT, error_of
from servers import ZK_PASSWORD, ZK_USER, zookeeper  # noqa: F401
from tokens import bearer

CHAIN = "/api/v1/config/createchaincerts"
CONN_PARAM = "/api/v1/config/updatedbconnparam"
CONFIG_NODE = "/kandorwell/qel/config"


def openssl(*args):
    return subprocess.run(["openssl", *args], check=True, capture_output=True, text=True).stdout


@pytest.fixture(scope="module")
def env(tmp_path_factory, pki, zookeeper):  # noqa: F811
    if not BINARY:
        pytest.skip("QEL_BINARY is not set")
    base = tmp_path_factory.mktemp("keys_db")
    host = make_host_root(base / "host", pki)
    host.write(QEL_ETC + "/zkdigest.config", f"user={ZK_USER}\npassword={ZK_PASSWORD}\n",
               mode=0o600)
    svc = Service(BINARY, host, [], {"ZK_URI": zookeeper.uri}, base / "run")
    svc.wait_ready()
    yield SimpleNamespace(svc=svc, host=host, zk=zookeeper)
    svc.stop(signal.SIGKILL)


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

    # A second run changes nothing; a present private key is kept even without its public half,
    # and whatever it holds.
    first = private.read_bytes(), public.read_bytes()
    assert post(e, CHAIN).status_code == 200
    assert (private.read_bytes(), public.read_bytes()) == first
    public.unlink()
    assert post(e, CHAIN).status_code == 200
    assert private.read_bytes() == first[0] and not public.exists()
    private.write_bytes(b"not a key")
    assert post(e, CHAIN).status_code == 200
    assert private.read_bytes() == b"not a key" and not public.exists()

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
