"""The whole-configuration apply and the configuration read-back through the running service,
against everything a first configuration touches: a real TLS ZooKeeper, a real Kafka broker,
a real OpenSearch node over plain HTTP, slapd over ldaps and a private MariaDB whose user must
show a client certificate. What the service wrote is read back with independent clients: kazoo for
the nodes, the mariadb client for the tables, ldapsearch for the directory attribute, openssl and
python3-cryptography for the key and credential files.

The tests of this file share one store and run in file order: the read-back of an empty store and
the refused first configurations come before the first configuration that succeeds."""

import json
import os
import stat
import subprocess
import threading

import pytest
from cryptography.hazmat.primitives import serialization

from conftest import CERTS, QEL_ETC, ROOT_CAS, SOURCE_DIR
from keymaterial import open_blob, seal, unwrap_with_openssl
from programs import REPLY_WAIT
from servers import (DB_PASSWORD, DB_USER, ZK_PASSWORD, ZK_USER, kafka,  # noqa: F401
                     mariadb, opensearch_plain, slapd, zk_acl, zookeeper)
from tokens import bearer
from zookeeper import ZooKeeper

CONFIGURE = "/api/v1/config/configureqel"
READBACK = "/api/v1/config/getqelconfiguration"
CHAIN = "/api/v1/config/createchaincerts"
CONFIG_NODE = "/kandorwell/qel/config"
AGENT_NODE = CONFIG_NODE + "/agentconfig/agtdefaultinfo"
CREDS = QEL_ETC + "/.creds"
HOST_FILE = QEL_ETC + "/config"
SERVER_CTX = "ou=newservers,dc=example,dc=org"
GATEWAY = "10.1.2.3"

DB_PARAMS = ("dbuser", "dburi", "dbsecure", "dbclientca", "dbclientcert", "dbclientkey",
             "dbconnparam")
OTHER_PARAMS = ("osuri", "ossecuremode", "kafkauri", "kafkasecuremode", "clusterenabled",
                "ldapadmin", "ldaphost", "ldapserverctx", "domainnames", "hostaddress")
REQUIRED = ("db_pass", "db_uri", "db_user", "db_secure", "db_client_ca", "db_client_cert",
            "db_client_key", "os_uri", "kafka_uri", "ldap_host", "ldap_admin_dn", "ldap_pass",
            "ldap_server_ctx", "cluster_enabled")
HOST_FILE_TEXT = ("# product settings\nZK_URI=old:2181\n#ZK_URI note\nKAFKA=keep me\n"
                  "DB_CLIENT_CERT_PATH=/old/\n")


@pytest.fixture(scope="module")
def env(opensearch_plain, module_service, zookeeper, slapd, mariadb, kafka):  # noqa: F811
    m = module_service("configure")
    m.host.write(QEL_ETC + "/zkdigest.config", f"user={ZK_USER}\npassword={ZK_PASSWORD}\n",
                 mode=0o600)
    m.host.write(HOST_FILE, HOST_FILE_TEXT, mode=0o640)
    # The installation makes the credentials directory; the service only writes into it.
    m.host.path(CREDS).mkdir(parents=True)
    m.os = opensearch_plain
    m.start()
    m.zk, m.ldap, m.db, m.broker = zookeeper, slapd, mariadb, kafka.nodes[0]
    yield m
    m.stop()


def post(e, path, **kw):
    return e.svc.post(path, headers=bearer(e.host), timeout=REPLY_WAIT, **kw)


def request_body(e, **changes):
    b = {
        "zk_uri": e.zk.uri, "kafka_uri": e.broker.plain, "kafka_secure_mode": "no",
        "os_uri": e.os.address, "os_secure_mode": "no",
        "db_user": DB_USER, "db_pass": DB_PASSWORD, "db_uri": e.db.address, "db_secure": "yes",
        "db_client_ca": str(e.pki / "ca.crt"), "db_client_cert": str(e.pki / "client.crt"),
        "db_client_key": str(e.pki / "client.key"),
        "ldap_admin_dn": e.ldap.ADMIN_DN, "ldap_host": e.ldap.address,
        "ldap_pass": e.ldap.ADMIN_PASSWORD, "ldap_server_ctx": SERVER_CTX,
        "cluster_enabled": "no",
        "qelservercert": str(e.pki / "server.crt"), "qelserverkey": str(e.pki / "server.key"),
        "qelcacert": str(e.pki / "ca.crt"),
        "db_conn_string": "", "gatewayserver": GATEWAY, "domain_names": "example.org",
        "host_address": "10.1.2.4",
    }
    b.update(changes)
    return b


def configure(e, **changes):
    return post(e, CONFIGURE, json=request_body(e, **changes))


def error_of(r):
    return json.loads(r.text)["error"]


def params(zk):
    if not zk.exists(CONFIG_NODE):
        return {}
    return {n: zk.get(f"{CONFIG_NODE}/{n}")[0] for n in zk.get_children(CONFIG_NODE)
            if n != "agentconfig"}


def expected_params(body):
    keys = dict(zip(DB_PARAMS, ("db_user", "db_uri", "db_secure", "db_client_ca",
                                "db_client_cert", "db_client_key", "db_conn_string")))
    keys.update(zip(OTHER_PARAMS, ("os_uri", "os_secure_mode", "kafka_uri", "kafka_secure_mode",
                                   "cluster_enabled", "ldap_admin_dn", "ldap_host",
                                   "ldap_server_ctx", "domain_names", "host_address")))
    return {param: body[key].encode() for param, key in keys.items()}


def roles(e):
    return e.db.sql("SELECT adminName, adminDN, role, objectType FROM QELCore.authroles")


def ldap_attribute(e, base):
    out = subprocess.run(
        ["ldapsearch", "-LLL", "-o", "ldif-wrap=no", "-x", "-H", "ldaps://" + e.ldap.address,
         "-D", "cn=root,dc=example,dc=org", "-w", "Root4test", "-s", "base", "-b", base,
         "(objectclass=*)", "qelhost-info"], check=True, capture_output=True, text=True,
        env=dict(os.environ, LDAPTLS_CACERT=str(e.pki / "ca.crt"), LDAPTLS_REQCERT="demand"))
    return [line.split(": ", 1)[1] for line in out.stdout.splitlines()
            if line.startswith("qelhost-info: ")]


def private_key(e):
    return serialization.load_pem_private_key(
        e.host.path(CERTS + "/eprivatekey.pem").read_bytes(), password=None)


def qel_key(e):
    wrapped = e.zk.get(CONFIG_NODE + "/qelkey")[0]
    return unwrap_with_openssl(e.host.path(CERTS + "/eprivatekey.pem"), wrapped, e.base)


def secrets_absent(e):
    seen = e.svc.log_text() + e.svc.stdout_text() + e.svc.stderr_text()
    for secret in (DB_PASSWORD, e.ldap.ADMIN_PASSWORD, "Db;pw@4/other"):
        assert secret not in seen


def test_readback_of_an_empty_store_and_the_reopened_connection(env, tmp_path):
    e = env
    r = post(e, READBACK, json={"zk_uri": e.zk.uri})
    assert r.status_code == 200, r.text
    assert r.headers["Content-Type"] == "application/json"
    assert r.text == json.dumps({
        "db_user": "", "db_uri": "", "db_secure": "no", "db_client_ca": "", "db_client_cert": "",
        "db_client_key": "", "os_uri": "", "os_secure_mode": "yes", "kafka_uri": "",
        "kafka_secure_mode": "yes", "cluster_enabled": "no", "gateway_server": "",
        "ldap_admin_dn": "", "ldap_host": "", "ldap_server_context": "", "domain_names": "",
        "host_address": ""}, separators=(",", ":")) + "\n"
    # The parameter nodes were created with their defaults; no password is among them.
    stored = params(e.zk)
    assert stored["dbsecure"] == b"no" and stored["hostaddress"] == b""
    assert {"dbuser", "ldapserverctx", "domainnames"} <= set(stored)
    assert "db_cred" not in stored and "db_pass" not in r.text

    # The shared connection is dropped at the end of every read-back: the next one connects to
    # the ensemble its request names, and the one after that back to the first.
    second = ZooKeeper(tmp_path / "zk2", e.pki)
    other = None
    try:
        other = second.client(ZK_USER, ZK_PASSWORD)
        other.create(CONFIG_NODE + "/domainnames", b"second.example", acl=zk_acl(),
                     makepath=True)
        r = post(e, READBACK, json={"zk_uri": second.uri})
        assert r.status_code == 200, r.text
        assert r.json()["domain_names"] == "second.example"
        assert other.exists(CONFIG_NODE + "/dbsecure")
        r = post(e, READBACK, json={"zk_uri": e.zk.uri})
        assert (r.status_code, r.json()["domain_names"]) == (200, ""), r.text
    finally:
        if other:
            other.stop()
            other.close()
        second.stop()

    # Bodies that are not the request: the decoding error as an internal error.
    for data in (b"", b"{", b'{"zk_uri": 5}'):
        r = post(e, READBACK, data=data)
        assert (r.status_code, error_of(r)["code"]) == (500, "ErrInternalError"), data


def test_first_configuration_missing_an_input_stores_nothing(env):
    e = env
    r = post(e, CHAIN)
    assert r.status_code == 200, r.text
    before = params(e.zk)
    # The directory inputs are needed by the login check, which refuses first.
    refusals = {
        "ldap_host": (500, "ErrInternalError", 'LDAP Result Code 200 "Network Error"'),
        "ldap_admin_dn": (400, "ErrInvalidInputFormat", "Incomplete ldap creds provided"),
        "ldap_pass": (400, "ErrInvalidInputFormat", "Incomplete ldap creds provided"),
    }
    for field in REQUIRED:
        r = configure(e, **{field: ""})
        err = error_of(r)
        status, code, text = refusals.get(
            field, (400, "ErrInputError", "One or more input parameters are missing"))
        assert (r.status_code, err["code"]) == (status, code), (field, r.text)
        assert text in err["message"] + err["detail"], (field, r.text)
        # Looking for a stored key leaves the key parameter created empty, nothing else.
        stored = params(e.zk)
        assert stored.pop("qelkey", b"") == b"", field
        assert stored == before, field
        assert not e.host.path(CREDS + "/.encQELKey").exists(), field
        assert e.db.sql("SHOW DATABASES LIKE 'QELCore'") == "", field
    assert e.host.path(HOST_FILE).read_text() == HOST_FILE_TEXT
    assert "One or more input parameters are missing" in e.svc.log_text()
    secrets_absent(e)


def test_first_configuration(env):
    e = env
    body = request_body(e)
    asked = len(e.os.received())
    r = post(e, CONFIGURE, json=body)
    assert (r.status_code, r.content) == (200, b""), r.text
    # The search store was asked once, over plain HTTP, and answered.
    assert e.os.received(asked + 1)[asked:] == [{"method": "GET", "path": "/", "status": 200}]

    # Every parameter of the request, as given.
    stored = params(e.zk)
    for name, value in expected_params(body).items():
        assert stored[name] == value, name

    # One QEL key: the parameter and the key file hold the same wrapped bytes, which openssl
    # unwraps with the private key of the key pair into 32 bytes.
    wrapped = stored["qelkey"]
    key_file = e.host.path(CREDS + "/.encQELKey")
    assert key_file.read_bytes() == wrapped
    key = qel_key(e)
    assert len(key) == 32

    # The database password, encrypted under that key, in the parameter and in the credentials
    # file (mode 0000 as it was created).
    assert open_blob(key, stored["db_cred"]) == DB_PASSWORD.encode()
    creds = e.host.path(CREDS + "/.encQELCreds").read_bytes()
    assert creds.startswith(b"DB_CRED=") and creds.endswith(b"\n")
    assert open_blob(key, creds[len(b"DB_CRED="):-1]) == DB_PASSWORD.encode()
    assert stat.S_IMODE(e.host.path(CREDS + "/.encQELCreds").stat().st_mode) == 0

    # The authentication tables, one root administrator named after the first RDN, and the
    # stored directory configuration.
    assert e.db.sql("SELECT table_name FROM information_schema.tables WHERE "
                    "table_schema='QELCore' ORDER BY 1").split() == [
        "authconfig", "authjwt", "authroles"]
    assert roles(e) == "qeladmin\t" + e.ldap.ADMIN_DN.lower() + "\trootadmin\tuser\n"
    config = json.loads(e.db.sql("SELECT ldapConfig FROM QELCore.authconfig"))
    assert (config["host"], config["serverContext"], config["configServer"]) == (
        e.ldap.address, SERVER_CTX, GATEWAY + ":8343")

    # The directory attribute names the gateway, and the default agent record too.
    assert [json.loads(v) for v in ldap_attribute(e, SERVER_CTX)] == [
        {"ConfigServers": [GATEWAY + ":8343"]}]
    assert json.loads(e.zk.get(AGENT_NODE)[0])["gatewayservers"][0] == GATEWAY + ":8343"

    # The host file: every line holding a key rewritten, comments too; others kept; the mode
    # kept; an absent key not added.
    host_file = e.host.path(HOST_FILE)
    assert host_file.read_text() == (
        f"# product settings\nZK_URI = {e.zk.uri}\nZK_URI = {e.zk.uri}\nKAFKA=keep me\n"
        f"DB_CLIENT_CERT_PATH = {e.pki}/\n")
    assert stat.S_IMODE(host_file.stat().st_mode) == 0o640

    # The installed certificate files.
    for rel, src in ((ROOT_CAS + "/SSCert.pem", "ca.crt"), (CERTS + "/servercert.pem",
                                                            "server.crt"),
                     (CERTS + "/serverkey.pem", "server.key")):
        assert e.host.path(rel).read_bytes() == (e.pki / src).read_bytes(), rel
    assert stat.S_IMODE(e.host.path(CERTS + "/serverkey.pem").stat().st_mode) == 0o600

    log = e.svc.log_text()
    assert "It is a new configuration." in log
    assert "A configuration already exists" not in e.svc.stdout_text()
    secrets_absent(e)


def test_existing_configuration_and_its_database_password(env):
    e = env
    stored = params(e.zk)["db_cred"]
    key = qel_key(e)
    out_before = e.svc.stdout_text()

    # Without db_pass the stored password serves and is not stored again; an equal one is
    # neither checked nor stored again (a new encryption would give a new blob).
    for name, change in (("no password", {"db_pass": ""}), ("the stored one", {})):
        r = configure(e, **change)
        assert (r.status_code, r.content) == (200, b""), (name, r.text)
        assert params(e.zk)["db_cred"] == stored, name
        assert qel_key(e) == key, name
    assert e.svc.stdout_text()[len(out_before):].count(
        "A configuration already exists, it will be updated\n") == 2
    assert roles(e).count("\n") == 1

    # A new password that fails its check is not stored; the database step then meets it and
    # the request fails there. One warning line says why, without the password.
    before = params(e.zk)
    r = configure(e, db_pass="Db;pw@4/other", domain_names="never.example",
                  db_conn_string="charset=utf8mb4")
    assert r.status_code == 500, r.text
    # The database settings were written before the database step, the rest was not.
    after = params(e.zk)
    assert after["dbconnparam"] == b"charset=utf8mb4"
    assert after["domainnames"] == before["domainnames"]
    assert "Access denied for user" in error_of(r)["message"]
    assert "Error initializing DB: " + DB_USER in e.svc.log_text()
    assert params(e.zk)["db_cred"] == stored
    assert open_blob(key, stored) == DB_PASSWORD.encode()
    assert e.svc.log_text().count("did not pass its check") == 1

    # A stored password the environment table refuses (a line break) stays out of DB_PASS; one
    # error line says so without the password, and the database step then meets the stored one.
    e.zk.set(CONFIG_NODE + "/db_cred", seal(key, b"Db;pw\nstored"))
    try:
        log_before = len(e.svc.log_text())
        r = configure(e, db_pass="")
        assert r.status_code == 500, r.text
        assert "Access denied for user" in error_of(r)["message"]
        added = e.svc.log_text()[log_before:]
        assert added.count("Unable to set DB_PASS to the stored DB password, err: "
                           "cannot set DB_PASS: the value holds a line break") == 1
        assert "Db;pw" not in added
    finally:
        e.zk.set(CONFIG_NODE + "/db_cred", stored)

    # No password given and none stored.
    e.zk.set(CONFIG_NODE + "/db_cred", b"")
    try:
        r = configure(e, db_pass="")
        assert r.status_code == 400, r.text
        assert error_of(r)["detail"] == "No DB password"
    finally:
        e.zk.set(CONFIG_NODE + "/db_cred", stored)
    secrets_absent(e)


def test_host_file_rewrites_and_refusals(env):
    e = env
    host_file = e.host.path(HOST_FILE)

    # A refused line break changes nothing at all, not even the environment's store address.
    for field in ("zk_uri", "db_secure", "db_client_ca"):
        for bad in ("\n", "\r", "\0"):
            r = configure(e, **{field: request_body(e)[field] + bad + "EXTRA=1"})
            assert r.status_code == 400, (field, r.text)
            assert error_of(r)["code"] == "ErrInvalidInput"
    assert "EXTRA" not in host_file.read_text()

    # A missing file: every write still runs, then the request fails.
    host_file.unlink()
    try:
        r = configure(e, domain_names="after.example", db_client_ca=str(e.pki / "ca.crt"))
        assert r.status_code == 500, r.text
        assert error_of(r)["message"] == "Failed updating the config parameters"
        assert params(e.zk)["domainnames"] == b"after.example"
        assert not host_file.exists()
        log = e.svc.log_text()
        for text in ("Error updating ZK URI in config file:", "Error updating DB secure flag",
                     "Error updating DB Client CA in config file:"):
            assert text in log
    finally:
        e.host.write(HOST_FILE, "SECURE_DB_CONNECTION=no\nDB_CLIENT_CERT_PATH=\n", mode=0o600)
    r = configure(e)
    assert (r.status_code, r.content) == (200, b""), r.text
    assert host_file.read_text() == (f"SECURE_DB_CONNECTION = yes\n"
                                     f"DB_CLIENT_CERT_PATH = {e.pki}/\n")
    assert stat.S_IMODE(host_file.stat().st_mode) == 0o600


def test_empty_store_address_and_installed_certificates(env):
    e = env
    # An empty store address skips its check; the open connection still serves every write,
    # and the host file's line is left with an empty value.
    e.host.write(HOST_FILE, "ZK_URI=old\n", mode=0o600)
    r = configure(e, zk_uri="", domain_names="empty-zk.example")
    assert (r.status_code, r.content) == (200, b""), r.text
    assert params(e.zk)["domainnames"] == b"empty-zk.example"
    assert "ZK_URI = \n" in e.host.path(HOST_FILE).read_text()

    # The installed files named as the sources: nothing is copied, the key keeps mode 0600.
    installed = {"qelcacert": ROOT_CAS + "/SSCert.pem", "qelservercert": CERTS + "/servercert.pem",
                 "qelserverkey": CERTS + "/serverkey.pem"}
    before = {k: e.host.path(v).stat().st_mtime_ns for k, v in installed.items()}
    r = configure(e, **{k: str(e.host.path(v)) for k, v in installed.items()})
    assert (r.status_code, r.content) == (200, b""), r.text
    assert {k: e.host.path(v).stat().st_mtime_ns for k, v in installed.items()} == before
    assert stat.S_IMODE(e.host.path(CERTS + "/serverkey.pem").stat().st_mode) == 0o600
    assert f"ZK_URI = {e.zk.uri}\n" in e.host.path(HOST_FILE).read_text()


def test_two_configurations_at_once(env):
    e = env
    bodies = [request_body(e, domain_names=f"d{i}.example", host_address=f"10.9.9.{i}")
              for i in (1, 2)]
    replies = [None, None]

    def run(i):
        replies[i] = e.svc.post(CONFIGURE, json=bodies[i], headers=bearer(e.host),
                                timeout=REPLY_WAIT)

    threads = [threading.Thread(target=run, args=(i,)) for i in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in replies:
        assert (r.status_code, r.content) == (200, b""), r.text
    # One request's values, not a mix of both.
    stored = params(e.zk)
    pair = (stored["domainnames"], stored["hostaddress"])
    assert pair in ((b"d1.example", b"10.9.9.1"), (b"d2.example", b"10.9.9.2"))
    assert len(qel_key(e)) == 32
    assert e.host.path(CREDS + "/.encQELKey").read_bytes() == stored["qelkey"]
    assert roles(e).count("\n") == 1


def test_readback_after_a_configuration(env):
    e = env
    body = request_body(e)
    assert configure(e).status_code == 200
    r = post(e, READBACK, json={"zk_uri": e.zk.uri})
    assert r.status_code == 200, r.text
    got = r.json()
    assert got["gateway_server"] == GATEWAY + ":8343"
    for key, field in (("db_user", "db_user"), ("db_uri", "db_uri"), ("os_uri", "os_uri"),
                       ("kafka_uri", "kafka_uri"), ("ldap_admin_dn", "ldap_admin_dn"),
                       ("ldap_host", "ldap_host"), ("ldap_server_context", "ldap_server_ctx"),
                       ("domain_names", "domain_names"), ("host_address", "host_address")):
        assert got[key] == body[field], key
    assert "pass" not in r.text and DB_PASSWORD not in r.text

    # An agent record that cannot be read: the route answers its error, no values.
    agent = e.zk.get(AGENT_NODE)[0]
    e.zk.set(AGENT_NODE, b"{not json")
    try:
        r = post(e, READBACK, json={"zk_uri": e.zk.uri})
        assert r.status_code == 500
        assert error_of(r)["code"] == "ErrConfigReadFailed"
        assert e.db.address not in r.text
        assert "Error obtaining gateway server:" in e.svc.log_text()
    finally:
        e.zk.set(AGENT_NODE, agent)


def test_bad_input_stops_where_the_part_says(env, tmp_path):
    e = env
    before = params(e.zk)
    # Bodies that are not the request: the decoding error, nothing done.
    for data in (b"", b"[", b"not json", b'{"zk_uri": 5}', b'{"db_pass": ["x"]}'):
        r = post(e, CONFIGURE, data=data)
        assert (r.status_code, error_of(r)["code"]) == (500, "ErrInternalError"), data
    # A certificate and key that are not a pair: refused before any check.
    other = tmp_path / "other"
    subprocess.run(["bash", str(SOURCE_DIR / "tests/fixtures/pki.sh"), str(other)], check=True)
    r = configure(e, qelserverkey=str(other / "server.key"), domain_names="never.example")
    assert r.status_code == 500
    assert "private key does not match public key" in r.text
    assert params(e.zk) == before
    assert e.host.path(CERTS + "/serverkey.pem").read_bytes() == (e.pki / "server.key").read_bytes()

    # A directory context the administrator may not change: the database settings and the
    # authentication database were written before, nothing after; no file is half-written.
    host_text = e.host.path(HOST_FILE).read_text()
    r = configure(e, ldap_server_ctx="ou=locked,dc=example,dc=org", domain_names="late.example",
                  zk_uri=e.zk.uri + ",127.0.0.1:1")
    assert r.status_code == 401, r.text
    assert e.host.path(HOST_FILE).read_text() == host_text
    assert error_of(r)["code"] == "ErrAccessDenied"
    stored = params(e.zk)
    assert stored["domainnames"] == before["domainnames"]
    assert stored["ldapserverctx"] == before["ldapserverctx"]
    assert e.host.path(CREDS + "/.encQELKey").read_bytes() == stored["qelkey"]
    assert roles(e).count("\n") == 1
