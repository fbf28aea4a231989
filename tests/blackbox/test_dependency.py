"""The dependency check route end to end: a real TLS ZooKeeper, a real Kafka broker, a private
MariaDB with TLS and a user that must show a client certificate, and a real OpenSearch node over
TLS that grants its role to the Basic user of its credential and to the PKI's client certificate
(not to the server certificate, which it authenticates and refuses); the route stops at the first
check that fails."""

import json
import subprocess
import time

import pytest

from conftest import QEL_ETC, SOURCE_DIR
from servers import (DB_PASSWORD, DB_USER, ZK_PASSWORD, ZK_USER, Listener,  # noqa: F401
                     kafka, mariadb, opensearch, zookeeper)
from tokens import bearer

ROUTE = "/api/v1/config/validatedependency"
OS_CHECK = QEL_ETC + "/oscheck.config"


@pytest.fixture(scope="module")
def broker(kafka):  # noqa: F811
    return kafka.nodes[0]


def broker_clients(broker, listener):
    """The principals of the metadata requests that the Kafka client library sent the broker on
    a listener; the broker logs each once its answer is sent, so this waits up to 10 s for one."""
    deadline = time.monotonic() + 10
    while True:
        found = [r["principal"] for r in broker.requests("METADATA")
                 if r["listener"] == listener
                 and r["clientInformation"]["softwareName"] == "librdkafka"]
        if found or time.monotonic() > deadline:
            return found
        time.sleep(0.05)


def os_seen(node, received, audited, requests):
    """What the node saw of the requests since the counts given: their statuses and how it
    authenticated each ("AUTHENTICATED <user>")."""
    statuses = [q["status"] for q in node.received(received + requests)[received:]]
    audit = [f'{e["audit_category"]} {e.get("audit_request_effective_user", "")}'
             for e in node.audit(audited, requests)]
    return statuses, audit


@pytest.fixture
def svc(opensearch, host_root, start_service):  # noqa: F811
    host_root.write(QEL_ETC + "/zkdigest.config", f"user={ZK_USER}\npassword={ZK_PASSWORD}\n")
    host_root.write(OS_CHECK, opensearch.credential, mode=0o600)
    return start_service(host_root)


def body(pki, zookeeper, broker, mariadb, os_address, **changes):
    b = {
        "zk_uri": zookeeper.uri, "kafka_uri": broker.plain, "kafka_secure_mode": "no",
        "os_uri": os_address, "os_secure_mode": "yes",
        "db_user": DB_USER, "db_pass": DB_PASSWORD, "db_uri": mariadb.address,
        "db_secure": "yes", "db_client_ca": str(pki / "ca.crt"),
        "db_client_cert": str(pki / "client.crt"), "db_client_key": str(pki / "client.key"),
        "qelservercert": str(pki / "server.crt"), "qelserverkey": str(pki / "server.key"),
        "qelcacert": str(pki / "ca.crt"),
    }
    b.update(changes)
    return b


def test_every_dependency_answers(svc, pki, zookeeper, broker, mariadb, opensearch):  # noqa: F811
    down = Listener()
    down.close()
    for name, changes, listener, os_user in [
        # The client's pair as the service's: the coordination store and the broker take it
        # too, and the search store grants it its role.
        ("the broker over plain TCP, the search store through its client certificate",
         {"qelservercert": str(pki / "client.crt"), "qelserverkey": str(pki / "client.key")},
         "PLAINTEXT", "client"),
        # "yes" in any case: TLS with the server certificate as the client's, which the search
        # store grants nothing; as a list it is asked with the credential of oscheck.config,
        # the closed port after it never.
        ("the broker over TLS, the search store as a list",
         {"kafka_uri": broker.tls, "kafka_secure_mode": "Yes", "os_secure_mode": "Yes",
          "os_uri": f" {opensearch.address} ,{down.address}"}, "SSL", "qelcheck"),
    ]:
        received, audited = len(opensearch.received()), len(opensearch.audit())
        b = body(pki, zookeeper, broker, mariadb, opensearch.address, **changes)
        r = svc.post(ROUTE, json=b, headers=bearer(svc.host_root))
        assert (r.status_code, r.text) == (200, ""), (name, r.text)
        clients = broker_clients(broker, listener)
        assert clients, name
        if listener == "SSL":
            assert set(clients) == {"User:CN=localhost"}
        assert os_seen(opensearch, received, audited, 1) == (
            [200], ["AUTHENTICATED " + os_user]), name
    os_password = opensearch.credential.split("password=", 1)[1].strip()
    assert DB_PASSWORD not in svc.log_text() + svc.stdout_text()
    assert os_password not in svc.log_text() + svc.stdout_text()


def test_the_first_failure_ends_the_route(svc, tmp_path, pki, zookeeper, broker, mariadb,  # noqa: F811
                                          opensearch):
    other = tmp_path / "other"
    subprocess.run(["bash", str(SOURCE_DIR / "tests/fixtures/pki.sh"), str(other)], check=True)
    silent = Listener()
    down = Listener()
    down.close()
    node = opensearch.address
    try:
        cases = [
            ("coordination store on a closed port", {"zk_uri": silent.address}, "zk"),
            ("coordination store with a certificate of another CA",
             {"qelcacert": str(other / "ca.crt")}, "zk"),
            ("broker down", {"kafka_uri": down.address}, "kafka"),
            # What no real broker does on purpose: a peer that accepts and never answers.
            ("broker on a port that never answers", {"kafka_uri": silent.address}, "kafka"),
            ("database password wrong", {"db_pass": "wrong"}, "db"),
            ("database secure mode Yes: no client certificate sent", {"db_secure": "Yes"}, "db"),
            # The server certificate, which the search store authenticates and grants nothing:
            # its 403 fails the check at once, without a second request.
            ("search store refusing the certificate", {}, "os"),
            # A list with a wrong credential: each address refuses, none answers 200.
            ("search store list with a wrong credential", {"os_uri": f"{node},{node}"}, "os-list"),
        ]
        for name, changes, stage in cases:
            received, audited = len(opensearch.received()), len(opensearch.audit())
            broker_before = len(broker.requests("METADATA"))
            if stage == "os-list":
                svc.host_root.write(OS_CHECK, "user=qelcheck\npassword=Not4this\n")
            b = body(pki, zookeeper, broker, mariadb, node, **changes)
            r = svc.post(ROUTE, json=b, headers=bearer(svc.host_root), timeout=120)
            svc.host_root.write(OS_CHECK, opensearch.credential)
            assert r.status_code == 500, (name, r.text)
            error = json.loads(r.text)["error"]
            if stage == "os":
                assert error["message"] == "Opensearch validation failed"
                assert os_seen(opensearch, received, audited, 1) == (
                    [403], ["AUTHENTICATED localhost"])
            elif stage == "os-list":
                assert (error["code"], error["detail"]) == (
                    "ErrOSInitFailed", "Opensearch validate request failed.")
                assert os_seen(opensearch, received, audited, 2) == (
                    [403, 403], ["AUTHENTICATED localhost"] * 2)
            else:
                # Nothing after the failing check was asked.
                assert len(opensearch.received()) == received, name
            if stage == "zk":
                assert len(broker.requests("METADATA")) == broker_before, name
        log = svc.log_text()
        for text in ("Zookeeper validation failed:", "Kafka validation failed:",
                     "Database validation failed:", "Opensearch validation failed:"):
            assert text in log
        assert DB_PASSWORD not in log + svc.stdout_text()
        assert "Not4this" not in log + svc.stdout_text()
    finally:
        silent.close()


def test_bodies_that_are_not_the_request(svc):
    for data in (b"", b"nope", b'{"zk_uri": 7}'):
        r = svc.post(ROUTE, data=data, headers=bearer(svc.host_root))
        assert r.status_code == 500
        assert json.loads(r.text)["error"]["code"] == "ErrInternalError"
