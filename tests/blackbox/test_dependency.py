"""The dependency check route end to end: a real TLS ZooKeeper, a real Kafka broker, a private
MariaDB with TLS and a user that must show a client certificate, and the search-store stand-in;
the route stops at the first check that fails."""

import json
import os
import subprocess
import time

import pytest

from conftest import QEL_ETC, SOURCE_DIR
from servers import (DB_PASSWORD, DB_USER, ZK_PASSWORD, ZK_USER, Listener,  # noqa: F401
                     kafka, mariadb, zookeeper)
from tokens import bearer

ROUTE = "/api/v1/config/validatedependency"
SEARCH_STORE = str(SOURCE_DIR / "tests/fixtures/search_store.py")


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


class SearchStore:
    def __init__(self, d, statuses):
        d.mkdir(parents=True, exist_ok=True)
        self.dir = d
        self.proc = subprocess.Popen(["/usr/bin/python3", SEARCH_STORE, "--dir", str(d),
                                      "--statuses", statuses], stdin=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while not (d / "port").exists() and time.monotonic() < deadline:
            time.sleep(0.02)
        self.address = "127.0.0.1:" + (d / "port").read_text()

    def requests(self):
        p = self.dir / "requests.jsonl"
        return [json.loads(line) for line in p.read_text().splitlines()] if p.exists() else []

    def stop(self):
        self.proc.stdin.close()
        self.proc.terminate()
        self.proc.wait(10)


@pytest.fixture
def svc(host_root, start_service):
    host_root.write(QEL_ETC + "/zkdigest.config", f"user={ZK_USER}\npassword={ZK_PASSWORD}\n")
    return start_service(host_root)


def body(pki, zookeeper, broker, mariadb, os_address, **changes):
    b = {
        "zk_uri": zookeeper.uri, "kafka_uri": broker.plain, "kafka_secure_mode": "no",
        "os_uri": os_address, "os_secure_mode": "no",
        "db_user": DB_USER, "db_pass": DB_PASSWORD, "db_uri": mariadb.address,
        "db_secure": "yes", "db_client_ca": str(pki / "ca.crt"),
        "db_client_cert": str(pki / "client.crt"), "db_client_key": str(pki / "client.key"),
        "qelservercert": str(pki / "server.crt"), "qelserverkey": str(pki / "server.key"),
        "qelcacert": str(pki / "ca.crt"),
    }
    b.update(changes)
    return b


def test_every_dependency_answers(svc, tmp_path, pki, zookeeper, broker, mariadb):
    os_store = SearchStore(tmp_path / "os", "200")
    try:
        for name, changes, listener in [
            ("the broker over plain TCP", {}, "PLAINTEXT"),
            # "yes" in any case: TLS with the server certificate as the client's.
            ("the broker over TLS", {"kafka_uri": broker.tls, "kafka_secure_mode": "Yes"}, "SSL"),
        ]:
            b = body(pki, zookeeper, broker, mariadb, os_store.address, **changes)
            r = svc.post(ROUTE, json=b, headers=bearer(svc.host_root))
            assert (r.status_code, r.text) == (200, ""), (name, r.text)
            clients = broker_clients(broker, listener)
            assert clients, name
            if listener == "SSL":
                assert set(clients) == {"User:CN=localhost"}
        assert [q["line"] for q in os_store.requests()] == ["GET / HTTP/1.1"] * 2
        assert DB_PASSWORD not in svc.log_text() + svc.stdout_text()
    finally:
        os_store.stop()


def test_the_first_failure_ends_the_route(svc, tmp_path, pki, zookeeper, broker, mariadb):
    other = tmp_path / "other"
    subprocess.run(["bash", str(SOURCE_DIR / "tests/fixtures/pki.sh"), str(other)], check=True)
    silent = Listener()
    down = Listener()
    down.close()
    os_store = SearchStore(tmp_path / "os", "500")
    ok_store = SearchStore(tmp_path / "os-ok", "200")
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
            ("search store answering 500", {"os_uri": os_store.address}, "os"),
        ]
        for name, changes, stage in cases:
            asked_before = len(ok_store.requests())
            broker_before = len(broker.requests("METADATA"))
            b = body(pki, zookeeper, broker, mariadb, ok_store.address, **changes)
            r = svc.post(ROUTE, json=b, headers=bearer(svc.host_root), timeout=120)
            assert r.status_code == 500, (name, r.text)
            if stage == "os":
                assert json.loads(r.text)["error"]["message"] == "Opensearch validation failed"
            # Nothing after the failing check was asked.
            assert len(ok_store.requests()) == asked_before, name
            if stage == "zk":
                assert len(broker.requests("METADATA")) == broker_before, name
        log = svc.log_text()
        for text in ("Zookeeper validation failed:", "Kafka validation failed:",
                     "Database validation failed:", "Opensearch validation failed:"):
            assert text in log
        assert DB_PASSWORD not in log + svc.stdout_text()
    finally:
        silent.close()
        os_store.stop()
        ok_store.stop()


def test_bodies_that_are_not_the_request(svc):
    for data in (b"", b"nope", b'{"zk_uri": 7}'):
        r = svc.post(ROUTE, data=data, headers=bearer(svc.host_root))
        assert r.status_code == 500
        assert json.loads(r.text)["error"]["code"] == "ErrInternalError"
