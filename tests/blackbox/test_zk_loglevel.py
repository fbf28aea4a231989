"""The service started with an empty -loglvl takes its level from the coordination store's
level node and follows it (real TLS ZooKeeper, written with kazoo)."""

import logging
import os
import subprocess
import time

import pytest
from kazoo.client import KazooClient
from kazoo.security import make_digest_acl

from conftest import QEL_ETC, SOURCE_DIR

USER = "qeluser"
PASSWORD = "Bb5level"
LEVEL_NODE = "/kandorwell/qel/config/loglevel"
FIXTURE = str(SOURCE_DIR / "tests/fixtures/zookeeper.sh")

logging.getLogger("kazoo").setLevel(logging.CRITICAL)


@pytest.fixture(scope="module")
def zookeeper(tmp_path_factory, pki):
    d = tmp_path_factory.mktemp("zk")
    out = subprocess.run(["bash", FIXTURE, "start", str(d), str(pki)], check=True,
                         capture_output=True, text=True,
                         env=dict(os.environ, ZK_OWNER_PID=str(os.getpid()))).stdout.split()
    port, pid = out[0], out[1]
    zk = KazooClient(hosts="127.0.0.1:" + port, use_ssl=True, ca=str(pki / "ca.crt"),
                     certfile=str(pki / "client.crt"), keyfile=str(pki / "client.key"),
                     verify_certs=True, auth_data=[("digest", USER + ":" + PASSWORD)])
    zk.start(timeout=15)
    zk.port = port
    yield zk
    zk.stop()
    zk.close()
    subprocess.run(["bash", FIXTURE, "stop", pid], check=True)


def wait_for(cond, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def test_empty_level_follows_the_level_node(zookeeper, host_root, start_service):
    acl = [make_digest_acl(USER, PASSWORD, all=True)]
    zookeeper.ensure_path("/kandorwell/qel/config", acl=acl)
    if zookeeper.exists(LEVEL_NODE):
        zookeeper.set(LEVEL_NODE, b"info")
    else:
        zookeeper.create(LEVEL_NODE, b"info", acl=acl)
    host_root.write(QEL_ETC + "/zkdigest.config", f"user={USER}\npassword={PASSWORD}\n")
    svc = start_service(host_root, ["-loglvl="], env={"ZK_URI": "127.0.0.1:" + zookeeper.port})

    log = svc.log_text()
    assert "Initializing Configuration Service via HTTPs listener" in log
    assert "level=debug" not in log

    # Every text written to the node is applied; an unknown name says so in the log.
    zookeeper.set(LEVEL_NODE, b"nosuchlevel")
    assert wait_for(lambda: "Set to default log level Error" in svc.log_text())
    zookeeper.set(LEVEL_NODE, b"again-no-level")
    assert wait_for(lambda: svc.log_text().count("Set to default log level Error") == 2)
    assert PASSWORD not in svc.log_text()
    assert svc.stop() == 0
