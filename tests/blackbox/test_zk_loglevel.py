"""The service started with an empty -loglvl takes its level from the coordination store's
level node and follows it (real TLS ZooKeeper, written with kazoo)."""

import time

from conftest import QEL_ETC
from servers import ZK_PASSWORD as PASSWORD, ZK_USER as USER, zk_acl, zookeeper  # noqa: F401

LEVEL_NODE = "/kandorwell/qel/config/loglevel"


def wait_for(cond, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def test_empty_level_follows_the_level_node(zookeeper, host_root, start_service):
    acl = zk_acl()
    zookeeper.ensure_path("/kandorwell/qel/config", acl=acl)
    if zookeeper.exists(LEVEL_NODE):
        zookeeper.set(LEVEL_NODE, b"info")
    else:
        zookeeper.create(LEVEL_NODE, b"info", acl=acl)
    host_root.write(QEL_ETC + "/zkdigest.config", f"user={USER}\npassword={PASSWORD}\n")
    svc = start_service(host_root, ["-loglvl="], env={"ZK_URI": zookeeper.uri})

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
