"""Changes cut short through the running service: the service is started with the write point
QEL_PAUSE_BEFORE_WRITE (read only under a host root), which lists every write of a file or a
store node on standard error and stops the service before the one it names; there it is killed
(SIGKILL) and started again. Then it must start, log in, read the configuration back and make
the change again, with every file and node whole and consistent: the key pair, the installed
server certificate and key, the wrapped product key, the stored user and password and the
credentials file. The cut points of each change are the writes that its uninterrupted run (the
control) lists (whole-file writes before their rename, node writes and multi-operations of the
store), so every write of it is cut once.

Servers as for the whole configuration: a TLS ZooKeeper, a Kafka broker, an OpenSearch node
over plain HTTP, slapd and a private MariaDB, one of each for the file; each cut starts the
service twice in a host tree of its own."""

import os
import re
import shutil
import signal
import subprocess
import threading
import time
from types import SimpleNamespace

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization

from conftest import (BINARY, CERTS, QEL_ETC, ROOT_CAS, START_TIMEOUT, HostRoot, Service,
                      make_host_root)
from keymaterial import open_blob, unwrap_with_openssl, write_key_pair
from programs import REPLY_WAIT
from servers import (DB_PASSWORD, DB_USER, ZK_PASSWORD, ZK_USER, kafka,  # noqa: F401
                     mariadb, opensearch_plain, slapd, zookeeper)
from test_configure import request_body  # the body of a first configuration

CONFIGURE = "/api/v1/config/configureqel"
READBACK = "/api/v1/config/getqelconfiguration"
LOGIN = "/api/v1/config/validateldapcreds"
CHAIN = "/api/v1/config/createchaincerts"
DB_CREDS = "/api/v1/config/updatedbcreds"
CONFIG_NODE = "/kandorwell/qel/config"
PAUSE = "QEL_PAUSE_BEFORE_WRITE"
NEVER = "-"  # a write point no write has: the control lists every write and runs through
CREDS = QEL_ETC + "/.creds"
PRIVATE, PUBLIC = CERTS + "/eprivatekey.pem", CERTS + "/epublickey.pem"
SERVER_CERT, SERVER_KEY = CERTS + "/servercert.pem", CERTS + "/serverkey.pem"
# The directories the service writes into; nothing else may appear there.
WRITTEN_DIRS = (CERTS, ROOT_CAS, CREDS, QEL_ETC)
DB_USER2, DB_PASSWORD2 = "second", "Db;pw@5/second"
# What a first configuration writes, in order (the certificate files are those installed
# already, and the CA file is written by both installation passes): the directory whose login
# passed; the product key in the store, then its file; the password in the store, then its
# file; the database parameters; the directory configuration's parameters; the three lines of
# the host file; the other parameters.
FIRST_CONFIGURATION = [
    "SSCert.pem#1", "SSCert.pem#2", "zk:ldaphost#1", "zk:qelkey#1", "zk:rsa#1", ".encQELKey#1",
    "zk:db_cred#1", ".encQELCreds#1", "zk:dbuser#1", "zk:dburi#1", "zk:dbsecure#1",
    "zk:dbclientca#1", "zk:dbclientcert#1", "zk:dbclientkey#1", "zk:dbconnparam#1",
    "zk:ldaphost#2", "zk:ldapserverctx#1", "config#1", "config#2", "config#3", "zk:osuri#1",
    "zk:ossecuremode#1", "zk:kafkauri#1", "zk:kafkasecuremode#1", "zk:clusterenabled#1",
    "zk:ldapadmin#1", "zk:ldaphost#3", "zk:ldapserverctx#2", "zk:domainnames#1",
    "zk:hostaddress#1"]


@pytest.fixture(scope="module")
def env(opensearch_plain, tmp_path_factory, pki, zookeeper, slapd, mariadb, kafka):  # noqa: F811
    base = tmp_path_factory.mktemp("cut")
    e = SimpleNamespace(base=base, pki=pki, zk=zookeeper, ldap=slapd, db=mariadb,
                        broker=kafka.nodes[0], runs=0, services=[])
    e.os = opensearch_plain
    # The host as an installation leaves it before the first configuration, without a key pair.
    e.template = make_host_root(base / "template", pki)
    e.template.write(QEL_ETC + "/zkdigest.config", f"user={ZK_USER}\npassword={ZK_PASSWORD}\n",
                     mode=0o600)
    e.template.write(QEL_ETC + "/config", "ZK_URI=old\nSECURE_DB_CONNECTION=no\n", mode=0o640)
    e.template.path(CREDS).mkdir(parents=True)
    e.pair_b = second_server_pair(pki, base / "pair_b")
    mariadb.sql(f"CREATE USER '{DB_USER2}'@'%' IDENTIFIED BY '{DB_PASSWORD2}' REQUIRE X509; "
                f"GRANT ALL ON *.* TO '{DB_USER2}'@'%';")
    yield e
    for svc in e.services:
        svc.stop(signal.SIGKILL)


def second_server_pair(pki, d):
    """Another server certificate and key for localhost, signed by the same test CA."""
    d.mkdir()
    run = dict(check=True, capture_output=True, cwd=d)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key",
                    "-out", "server.csr", "-subj", "/CN=localhost"], **run)
    subprocess.run(["openssl", "x509", "-req", "-in", "server.csr", "-CA", str(pki / "ca.crt"),
                    "-CAkey", str(pki / "ca.key"), "-CAcreateserial", "-out", "server.crt",
                    "-days", "30", "-extfile", str(pki / "server.ext")], **run)
    return SimpleNamespace(cert=d / "server.crt", key=d / "server.key")


# ---- hosts, services and cuts

def fresh_host(e, source=None):
    """A host tree of its own, a copy of the template (or of source)."""
    e.runs += 1
    root = e.base / f"host{e.runs}"
    shutil.copytree((source or e.template).root, root, symlinks=True)
    return HostRoot(root, e.pki)


def start(e, host, pause=None):
    e.runs += 1
    env = {"ZK_URI": e.zk.uri}
    if pause:
        env[PAUSE] = pause
    svc = Service(BINARY, host, [], env, e.base / f"run{e.runs}")
    e.services.append(svc)
    return svc.wait_ready()


def writes(svc):
    return re.findall(r"^write (\S+)$", svc.stderr_text(), re.M)


def cut(e, host, point, change):
    """Starts the service paused before the write point, makes the change, kills it there."""
    svc = start(e, host, point)
    done = threading.Event()

    def run():
        try:
            change(svc)
        except Exception:  # the connection ends with the kill
            pass
        done.set()

    threading.Thread(target=run, daemon=True).start()
    deadline = time.monotonic() + START_TIMEOUT
    while f"paused before {point}\n" not in svc.stderr_text():
        assert not done.is_set(), f"the change ran past {point}: {writes(svc)}"
        assert time.monotonic() < deadline, f"never reached {point}"
        time.sleep(0.02)
    svc.stop(signal.SIGKILL)
    done.wait(REPLY_WAIT)


def try_login(e, svc):
    # The installed CA file: once configured, the login takes no other.
    r = svc.post(LOGIN, json={"ldap_host": e.ldap.address, "ldap_admin_dn": e.ldap.ADMIN_DN,
                              "ldap_pass": e.ldap.ADMIN_PASSWORD,
                              "qelcacert": str(svc.host_root.path(ROOT_CAS + "/SSCert.pem"))},
                 timeout=REPLY_WAIT)
    if r.status_code != 200:
        return r
    e.token = {"Authorization": "Bearer " + r.json()["authtoken"]}
    return e.token


def login(e, svc):
    token = try_login(e, svc)
    assert isinstance(token, dict), token.text
    return token


def post(svc, token, path, **kw):
    return svc.post(path, headers=token, timeout=REPLY_WAIT, **kw)


def creds_body(e, user, password):
    return {"db_user": user, "db_pass": password, "db_uri": e.db.address, "db_secure": "yes",
            "db_client_ca": str(e.pki / "ca.crt"), "db_client_cert": str(e.pki / "client.crt"),
            "db_client_key": str(e.pki / "client.key"), "zkUri": e.zk.uri}


# ---- the state the service leaves

def reset_store(e):
    if e.zk.exists("/kandorwell"):
        e.zk.delete("/kandorwell", recursive=True)
    e.db.sql("DROP DATABASE IF EXISTS QELCore")


def params(e):
    if not e.zk.exists(CONFIG_NODE):
        return {}
    return {n: e.zk.get(f"{CONFIG_NODE}/{n}")[0] for n in e.zk.get_children(CONFIG_NODE)
            if n != "agentconfig"}


def put_params(e, values):
    for name, value in values.items():
        e.zk.set(f"{CONFIG_NODE}/{name}", value)


def listing(host):
    return {d: sorted(os.listdir(host.path(d))) for d in WRITTEN_DIRS if host.path(d).is_dir()}


def public_numbers(pem):
    if b"CERTIFICATE" in pem:
        return x509.load_pem_x509_certificate(pem).public_key().public_numbers()
    if b"PUBLIC" in pem:
        return serialization.load_pem_public_key(pem).public_numbers()
    return serialization.load_pem_private_key(pem, password=None).public_key().public_numbers()


def matching(host, a, b):
    return public_numbers(host.path(a).read_bytes()) == public_numbers(host.path(b).read_bytes())


def fingerprint(path):
    cert = x509.load_pem_x509_certificate(path.read_bytes())
    return cert.fingerprint(hashes.SHA256()).hex(":").upper()


def record_of(path):
    content = path.read_bytes()
    assert content.startswith(b"DB_CRED=") and content.endswith(b"\n"), content
    return content[len(b"DB_CRED="):-1]


def assert_whole(e, host, stored, user=DB_USER, password=DB_PASSWORD, creds=CREDS):
    """Everything the configuration wrote belongs together."""
    assert matching(host, PRIVATE, PUBLIC)
    assert matching(host, SERVER_CERT, SERVER_KEY)
    key = unwrap_with_openssl(host.path(PRIVATE), stored["qelkey"], e.base)
    assert len(key) == 32
    assert host.path(CREDS + "/.encQELKey").read_bytes() == stored["qelkey"]
    assert stored["rsa"] == b""
    assert (stored["dbuser"], open_blob(key, stored["db_cred"])) == (user.encode(),
                                                                     password.encode())
    assert record_of(host.path(creds + "/.encQELCreds")) == stored["db_cred"]
    assert oct(host.path(SERVER_KEY).stat().st_mode & 0o777) == "0o600"


def same_except_keys(a, b):
    """Two stores equal but for the product key's wrap and the password's encryption (both
    random)."""
    skip = ("qelkey", "db_cred")
    return {k: v for k, v in a.items() if k not in skip} == \
        {k: v for k, v in b.items() if k not in skip}


def configured(e, host):
    """A host and store after a first configuration, and what it wrote."""
    reset_store(e)
    svc = start(e, host)
    token = login(e, svc)
    assert post(svc, token, CHAIN).status_code == 200
    r = post(svc, token, CONFIGURE, json=request_body(e))
    assert (r.status_code, r.content) == (200, b""), r.text
    svc.stop(signal.SIGKILL)
    return params(e)


def recover_and_repeat(e, host, change, control):
    """The start after a cut: a matching pair, no leftovers, a new login, read-back, the change
    again to the control's end state."""
    svc = start(e, host)
    # Whatever a cut left beside the files is gone: what remains is what the change makes.
    for d, names in listing(host).items():
        assert set(names) <= set(control.listing[d]), (d, names)
    token = login(e, svc)
    r = post(svc, token, READBACK, json={"zk_uri": e.zk.uri})
    assert r.status_code == 200, r.text
    r = change(svc, token)
    assert (r.status_code, r.content) == (200, b""), r.text
    assert listing(host) == control.listing
    stored = params(e)
    assert same_except_keys(stored, control.params)
    return svc, stored


# ---- the tests

def test_first_configuration_cut_at_each_write(env):
    e = env
    host = fresh_host(e)
    reset_store(e)
    svc = start(e, host, NEVER)
    token = login(e, svc)
    assert post(svc, token, CHAIN).status_code == 200
    r = post(svc, token, CONFIGURE, json=request_body(e))
    assert (r.status_code, r.content) == (200, b""), r.text
    all_writes = writes(svc)
    svc.stop(signal.SIGKILL)
    # The control: the key pair, private key first, then the configuration's writes in order.
    assert all_writes[:2] == ["eprivatekey.pem#1", "epublickey.pem#1"], all_writes
    points = all_writes[2:]
    assert points == FIRST_CONFIGURATION, points
    control = SimpleNamespace(params=params(e), listing=listing(host), host=host)
    assert_whole(e, host, control.params)
    ready = fresh_host(e)
    shutil.copy(host.path(PRIVATE), ready.path(PRIVATE))
    shutil.copy(host.path(PUBLIC), ready.path(PUBLIC))

    def change(svc, token):
        return post(svc, token, CONFIGURE, json=request_body(e))

    for point in points:
        h = fresh_host(e, ready)
        reset_store(e)
        cut(e, h, point, lambda svc: change(svc, login(e, svc)))
        # Wherever the cut fell, the administrator logs in again: the directory is stored
        # before the key that makes the installation a configured one.
        svc, stored = recover_and_repeat(e, h, change, control)
        assert_whole(e, h, stored)
        if point == ".encQELCreds#1":
            # The stored password was not stored again: the file's record was made from it.
            assert "The credentials file's record of DB_CRED was missing: written again" in \
                svc.log_text(), point
        svc.stop(signal.SIGKILL)


def test_first_configuration_that_stops_after_its_key_lets_its_administrator_in(env):
    # A first configuration without a gateway stops after its key, password and database
    # (nothing is rolled back). Its administrator logs in again, only against the directory
    # that configuration checked, and the whole request then goes through.
    e = env
    host = fresh_host(e)
    reset_store(e)
    svc = start(e, host)
    token = login(e, svc)
    assert post(svc, token, CHAIN).status_code == 200
    r = post(svc, token, CONFIGURE, json=dict(request_body(e), gatewayserver=""))
    assert (r.status_code, r.json()["error"]["code"]) == (400, "ErrInputError"), r.text
    assert host.path(CREDS + "/.encQELKey").exists()
    assert params(e)["ldaphost"] == e.ldap.address.encode()
    svc.stop(signal.SIGKILL)
    svc = start(e, host)
    other = svc.post(LOGIN, json={"ldap_host": "127.0.0.1:1", "ldap_admin_dn": e.ldap.ADMIN_DN,
                                  "ldap_pass": e.ldap.ADMIN_PASSWORD}, timeout=REPLY_WAIT)
    assert (other.status_code, other.json()["error"]["detail"]) == (
        401, "Login is accepted only against the configured directory"), other.text
    token = login(e, svc)
    r = post(svc, token, CONFIGURE, json=request_body(e))
    assert (r.status_code, r.content) == (200, b""), r.text
    assert_whole(e, host, params(e))
    svc.stop(signal.SIGKILL)


def served_fingerprint(svc):
    with svc.connect() as s:
        der = s.getpeercert(binary_form=True)
    return x509.load_der_x509_certificate(der).fingerprint(hashes.SHA256()).hex(":").upper()


def test_server_certificate_change_cut_at_each_write(env):
    e = env
    base = fresh_host(e)
    before = configured(e, base)
    old, new = fingerprint(e.pki / "server.crt"), fingerprint(e.pair_b.cert)

    def change(svc, token):
        return post(svc, token, CONFIGURE, json=request_body(
            e, qelservercert=str(e.pair_b.cert), qelserverkey=str(e.pair_b.key)))

    host = fresh_host(e, base)
    svc = start(e, host, NEVER)
    r = change(svc, login(e, svc))
    assert (r.status_code, r.content) == (200, b""), r.text
    points = writes(svc)
    svc.stop(signal.SIGKILL)
    # The control: the key re-wrapped, then the pair written beside the installed one, recorded,
    # renamed over it, the record removed; then the parameters as in every configuration.
    install = ["zk:qelkey#1", "zk:rsa#1", ".encQELKey#1", ".servercert.pem.new#1",
               ".serverkey.pem.new#1", ".serverpair.install#1", "servercert.pem#1",
               "serverkey.pem#1", "rm:.serverpair.install#1", "zk:dbuser#1"]
    at = points.index(install[0])
    assert points[at:at + len(install)] == install, points
    control = SimpleNamespace(params=params(e), listing=listing(host))
    assert_whole(e, host, control.params)
    assert host.path(SERVER_CERT).read_bytes() == e.pair_b.cert.read_bytes()

    # Every write up to the first parameter after the installation; the later ones are those
    # of the first configuration's test.
    recorded = points.index(".serverpair.install#1")
    for i, point in enumerate(points[:points.index("zk:dbuser#1") + 1]):
        h = fresh_host(e, base)
        put_params(e, before)
        cut(e, h, point, lambda svc: change(svc, login(e, svc)))
        svc = start(e, h)
        # A matching pair, the old one until the installation was recorded, then the new one,
        # and the log says which.
        assert matching(h, SERVER_CERT, SERVER_KEY), point
        started = new if i > recorded else old
        assert served_fingerprint(svc) == started, point
        which = ("the new pair of an installation that was cut short, installed now"
                 if recorded < i <= recorded + 3 else
                 "the pair installed before an installation that was cut short, which is undone"
                 if recorded - 2 < i <= recorded else "the pair installed")
        assert (f"The server certificate and key: {which} (certificate sha256 {started})"
                in svc.log_text()), (point, svc.log_text()[-2000:])
        svc.stop(signal.SIGKILL)
        svc, stored = recover_and_repeat(e, h, change, control)
        assert_whole(e, h, stored)
        assert h.path(SERVER_CERT).read_bytes() == e.pair_b.cert.read_bytes()
        svc.stop(signal.SIGKILL)


def test_key_pair_cut_on_a_full_disk_and_made_by_hand(env):
    e = env

    def chain(svc, token):
        return post(svc, token, CHAIN)

    def configure(svc, token):
        return post(svc, token, CONFIGURE, json=request_body(e))

    host = fresh_host(e)
    reset_store(e)
    svc = start(e, host, NEVER)
    assert chain(svc, login(e, svc)).status_code == 200
    assert writes(svc) == ["eprivatekey.pem#1", "epublickey.pem#1"]
    svc.stop(signal.SIGKILL)

    for point in ("eprivatekey.pem#1", "epublickey.pem#1"):
        h = fresh_host(e)
        reset_store(e)
        cut(e, h, point, lambda svc: chain(svc, login(e, svc)))
        private = h.path(PRIVATE).read_bytes() if h.path(PRIVATE).exists() else None
        assert (private is None) == (point == "eprivatekey.pem#1")
        svc = start(e, h)
        left = ["rootCAs", "servercert.pem", "serverkey.pem"] + (["eprivatekey.pem"] if private
                                                                  else [])
        assert sorted(os.listdir(h.path(CERTS))) == sorted(left)
        token = login(e, svc)
        assert chain(svc, token).status_code == 200
        assert matching(h, PRIVATE, PUBLIC)
        if private:
            assert h.path(PRIVATE).read_bytes() == private  # repaired, not replaced
        r = configure(svc, token)
        assert (r.status_code, r.content) == (200, b""), r.text
        assert_whole(e, h, params(e))
        svc.stop(signal.SIGKILL)

    # A full disk with one page free: the private key fits, the public key does not.
    h = fresh_host(e)
    reset_store(e)
    certs = h.path(CERTS)
    held = e.base / f"held{e.runs}"
    shutil.move(certs, held)
    certs.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs",
                              str(certs)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip("a small tmpfs cannot be mounted here (mounting needs root): "
                    + mounted.stderr.strip())
    svc = None
    try:
        shutil.copytree(held, certs, dirs_exist_ok=True)
        st = os.statvfs(certs)
        (certs / "filler").write_bytes(b"x" * ((st.f_bavail - 1) * st.f_bsize))
        svc = start(e, h)
        token = login(e, svc)
        r = chain(svc, token)
        assert r.status_code == 500, r.text
        assert "Failed to write public key" in r.text and "no space left on device" in r.text
        assert h.path(PRIVATE).exists() and not h.path(PUBLIC).exists()
        assert sorted(os.listdir(certs)) == ["eprivatekey.pem", "filler", "rootCAs",
                                             "servercert.pem", "serverkey.pem"]
        private = h.path(PRIVATE).read_bytes()
        (certs / "filler").unlink()  # room again
        assert chain(svc, token).status_code == 200
        assert matching(h, PRIVATE, PUBLIC) and h.path(PRIVATE).read_bytes() == private
        r = configure(svc, token)
        assert (r.status_code, r.content) == (200, b""), r.text
        assert_whole(e, h, params(e))
    finally:
        if svc:
            svc.stop(signal.SIGKILL)
        subprocess.run(["umount", str(certs)], check=True)

    # States made by hand on a configured host: what is wrapped under the pair stays usable, so
    # the private key is kept and the public key written again from it, by the key-pair route
    # and by the whole configuration alike.
    h = fresh_host(e)
    configured(e, h)
    private = h.path(PRIVATE).read_bytes()
    other = fresh_host(e)
    write_key_pair(other)
    svc = start(e, h)
    token = login(e, svc)
    states = {
        "the private key alone": lambda: h.path(PUBLIC).unlink(),
        "a truncated public key": lambda: h.path(PUBLIC).write_bytes(
            h.path(PUBLIC).read_bytes()[:200]),
        "the public key of another pair": lambda: shutil.copy(other.path(PUBLIC), h.path(PUBLIC)),
    }
    for name, make in states.items():
        for route in (chain, configure):
            make()
            r = route(svc, token)
            assert (r.status_code, r.content) == (200, b""), (name, r.text)
            assert matching(h, PRIVATE, PUBLIC), name
            assert h.path(PRIVATE).read_bytes() == private, name
            assert_whole(e, h, params(e))
    assert "written again from the private key" in svc.log_text()
    svc.stop(signal.SIGKILL)


def test_database_credentials_cut_at_each_write(env):
    e = env
    base = fresh_host(e)
    before = configured(e, base)
    creds_file = QEL_ETC + "/.encQELCreds"

    def change(svc, token):
        return post(svc, token, DB_CREDS, json=creds_body(e, DB_USER2, DB_PASSWORD2))

    host = fresh_host(e, base)
    svc = start(e, host, NEVER)
    r = change(svc, login(e, svc))
    assert (r.status_code, r.content) == (200, b""), r.text
    # The user and the password in one step of the store, then the file.
    assert writes(svc) == ["zk:dbuser+zk:db_cred#1", ".encQELCreds#1"]
    svc.stop(signal.SIGKILL)
    key = unwrap_with_openssl(base.path(PRIVATE), before["qelkey"], e.base)

    def pair(stored):
        return stored["dbuser"], open_blob(key, stored["db_cred"])

    for point in ("zk:dbuser+zk:db_cred#1", ".encQELCreds#1"):
        h = fresh_host(e, base)
        put_params(e, before)
        cut(e, h, point, lambda svc: change(svc, login(e, svc)))
        # The stored user and password belong together: the old pair or the new one.
        cut_state = pair(params(e))
        assert cut_state == ((DB_USER.encode(), DB_PASSWORD.encode()) if point.startswith("zk:")
                             else (DB_USER2.encode(), DB_PASSWORD2.encode())), point
        svc = start(e, h)
        token = login(e, svc)
        r = post(svc, token, READBACK, json={"zk_uri": e.zk.uri})
        assert r.json()["db_user"] == cut_state[0].decode()
        r = change(svc, token)
        assert (r.status_code, r.content) == (200, b""), r.text
        stored = params(e)
        assert pair(stored) == (DB_USER2.encode(), DB_PASSWORD2.encode())
        assert record_of(h.path(creds_file)) == stored["db_cred"]
        svc.stop(signal.SIGKILL)

    # A key load that fails after the login check (a private key that does not unwrap the
    # product key) changes nothing. No login gets through then (the roles cannot be read without
    # the password): the token of the last one serves.
    h = fresh_host(e, base)
    put_params(e, before)
    write_key_pair(h)
    svc = start(e, h)
    r = change(svc, e.token)
    assert r.status_code == 500 and "Failed to get the qelKey" in r.text, r.text
    assert params(e) == before and not h.path(creds_file).exists()
    svc.stop(signal.SIGKILL)


def test_leftovers_of_cut_writes_are_removed_at_start(env):
    e = env
    h = fresh_host(e)
    leftovers = [CERTS + "/.serverkey.pem.a1B2c3", CERTS + "/.eprivatekey.pem.Zz9Yy8",
                 CERTS + "/.epublickey.pem.p0o9i8", ROOT_CAS + "/.SSCert.pem.aaaaaa",
                 CREDS + "/..encQELKey.q1w2e3", CREDS + "/..encQELCreds.r4t5y6",
                 QEL_ETC + "/.config.u7i8o9", CERTS + "/..servercert.pem.new.Q9w8E7"]
    kept = [CERTS + "/.serverkey.pem.keep", QEL_ETC + "/.config.12345", CERTS + "/notes.txt",
            QEL_ETC + "/.config.u7i8o9x"]
    for rel in leftovers + kept:
        h.write(rel, "secret material")
    svc = start(e, h)
    for rel in leftovers:
        assert not h.path(rel).exists(), rel
        assert f"Removed {h.path(rel)}, left behind by a write of" in svc.log_text(), rel
    for rel in kept:
        assert h.path(rel).read_text() == "secret material", rel
    svc.stop(signal.SIGKILL)
