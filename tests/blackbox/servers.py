"""Real servers for black-box tests, each started by its fixture script under tests/fixtures on
a free loopback port in the test's temporary tree and stopped by its process id.

Fixtures (import them into the test module: `from servers import zookeeper, slapd`):
  zookeeper    module: a TLS ZooKeeper (tests/fixtures/zookeeper.py); a started KazooClient
               authenticated with the digest credential ZK_USER:ZK_PASSWORD, with .port and
               .uri.
  slapd        module: the test directory of tests/fixtures/slapd.sh, a Slapd (see below).
  mariadb      module: a private MariaDB with TLS (tests/fixtures/mariadb.sh) with the user
               DB_USER (password DB_PASSWORD, REQUIRE X509); .address, .sql(text) runs SQL as
               root over the socket, .stop() and .start() stop and start it again.
  kafka        module: a Kafka broker (tests/fixtures/kafka.py), one KRaft node with a TLS
               listener that requires a client certificate of the PKI's CA (.nodes[0].tls) and
               a plaintext one (.nodes[0].plain); .join() adds a second broker.
  opensearch   module: an OpenSearch node over TLS (tests/fixtures/opensearch.py) that grants
               its role to the Basic user of .credential and to the PKI's client certificate;
               opensearch_plain: one over plain HTTP. Each starts in the background: request it
               before the module's other servers, and its .address waits until it answers.

Helpers: case_proxy(pki, slapd) starts tests/fixtures/ldap_case_proxy.py (a directory that
returns "uidNumber" spelled "uidnumber") and returns a CaseProxy; ldap_stall(pki, mode) starts
tests/fixtures/ldap_stall.py (a TLS directory that answers nothing, mode "silent", or only binds,
mode "bind") and returns one too; Listener() is a loopback port that accepts and counts
connections without ever answering.
"""

import os
import socket
import subprocess
import threading

import pytest
from kazoo.security import make_digest_acl

from conftest import SOURCE_DIR
from kafka import Kafka
from opensearch import OpenSearch
from zookeeper import ZooKeeper

ZK_USER = "qeluser"
ZK_PASSWORD = "Bb5level"
SLAPD_FIXTURE = str(SOURCE_DIR / "tests/fixtures/slapd.sh")
CASE_PROXY = str(SOURCE_DIR / "tests/fixtures/ldap_case_proxy.py")
LDAP_STALL = str(SOURCE_DIR / "tests/fixtures/ldap_stall.py")
MARIADB_FIXTURE = str(SOURCE_DIR / "tests/fixtures/mariadb.sh")
DB_USER = "checker"
DB_PASSWORD = "Db;pw@4/check"


def zk_acl():
    return [make_digest_acl(ZK_USER, ZK_PASSWORD, all=True)]


@pytest.fixture(scope="module")
def zookeeper(tmp_path_factory, pki):
    server = ZooKeeper(tmp_path_factory.mktemp("zk"), pki)
    try:
        zk = server.client(ZK_USER, ZK_PASSWORD)
        zk.port, zk.uri = server.port, server.uri
        yield zk
        zk.stop()
        zk.close()
    finally:
        server.stop()


class Slapd:
    """The fixture's directory: address, CA file and accounts (see tests/fixtures/slapd.sh)."""

    SUFFIX = "dc=example,dc=org"
    ADMIN_DN = "uid=qeladmin,ou=people,dc=example,dc=org"
    ADMIN_PASSWORD = "Admin4test"
    NOUID_DN = "uid=nouid,ou=people,dc=example,dc=org"
    NOUID_PASSWORD = "Nouid4test"
    READER_DN = "uid=reader,ou=people,dc=example,dc=org"
    READER_PASSWORD = "Reader4test"

    def __init__(self, port, pid, ca):
        self.port = int(port)
        self.pid = pid
        self.ca = ca
        self.address = f"127.0.0.1:{self.port}"


@pytest.fixture(scope="module")
def slapd(tmp_path_factory, pki):
    d = tmp_path_factory.mktemp("slapd")
    out = subprocess.run(["bash", SLAPD_FIXTURE, "start", str(d / "db"), str(pki)], check=True,
                         capture_output=True, text=True,
                         env=dict(os.environ, SLAPD_OWNER_PID=str(os.getpid()))).stdout.split()
    server = Slapd(out[0], out[1], str(pki / "ca.crt"))
    yield server
    subprocess.run(["bash", SLAPD_FIXTURE, "stop", server.pid], check=True)


class MariaDB:
    def __init__(self, d, pki):
        self.dir = d
        self.pki = pki
        self.socket = str(d / "mysqld.sock")
        self.start()

    def start(self):
        out = subprocess.run(["bash", MARIADB_FIXTURE, "start", str(self.dir), str(self.pki)],
                             check=True, capture_output=True, text=True,
                             env=dict(os.environ, DB_OWNER_PID=str(os.getpid()))).stdout.split()
        self.address = "127.0.0.1:" + out[0]
        self.pid = out[1]

    def stop(self):
        subprocess.run(["bash", MARIADB_FIXTURE, "stop", self.pid], check=True)

    def sql(self, text):
        return subprocess.run(["mariadb", "--no-defaults", "-S", self.socket, "-uroot", "-N",
                               "-B", "-e", text], check=True, capture_output=True,
                              text=True).stdout


@pytest.fixture(scope="module")
def mariadb(tmp_path_factory, pki):
    db = MariaDB(tmp_path_factory.mktemp("mariadb") / "db", pki)
    db.sql(f"CREATE USER '{DB_USER}'@'%' IDENTIFIED BY '{DB_PASSWORD}' REQUIRE X509; "
           f"GRANT ALL ON *.* TO '{DB_USER}'@'%';")
    yield db
    db.stop()


@pytest.fixture(scope="module")
def kafka(tmp_path_factory, pki):
    server = Kafka(tmp_path_factory.mktemp("kafka"), pki)
    yield server
    server.stop()


def _opensearch(tmp_path_factory, pki, mode):
    node = OpenSearch(tmp_path_factory.mktemp("opensearch"), pki, mode)
    yield node
    node.stop()


@pytest.fixture(scope="module")
def opensearch(tmp_path_factory, pki):
    yield from _opensearch(tmp_path_factory, pki, "tls")


@pytest.fixture(scope="module")
def opensearch_plain(tmp_path_factory, pki):
    yield from _opensearch(tmp_path_factory, pki, "plain")


class CaseProxy:
    def __init__(self, proc, port):
        self.proc = proc
        self.address = f"127.0.0.1:{port}"

    def stop(self):
        self.proc.stdin.close()
        self.proc.terminate()
        self.proc.wait(10)


def case_proxy(pki, slapd):
    proc = subprocess.Popen(["/usr/bin/python3", CASE_PROXY, str(pki), str(slapd.port)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return CaseProxy(proc, int(proc.stdout.readline()))


def ldap_stall(pki, mode):
    proc = subprocess.Popen(["/usr/bin/python3", LDAP_STALL, str(pki), mode],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return CaseProxy(proc, int(proc.stdout.readline()))


class Listener:
    """A loopback port that accepts connections, counts them and never answers: it holds each
    connection open, or with hold=False closes it at once, so that a dialler fails quickly."""

    def __init__(self, hold=True):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.address = "127.0.0.1:%d" % self.port
        self.accepted = 0
        self._hold = hold
        self._conns = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            if self._hold:
                self._conns.append(conn)
            else:
                conn.close()

    def close(self):
        self.sock.close()
        for c in self._conns:
            c.close()
