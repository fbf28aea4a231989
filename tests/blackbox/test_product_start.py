"""The product start through the running service: systemctl is a recording stand-in, the broker
settings come from the real TLS ZooKeeper (written with kazoo) and the topics are created on a
real Kafka cluster, as its controller's log records them.

The tests of this file share the cluster and run in file order: the first runs on one broker,
for a setting that names more brokers than the cluster has; a second broker joins for the next."""

import re
import time

import pytest
from kazoo.security import make_digest_acl

from conftest import QEL_ETC
from kafka import Kafka
from programs import REPLY_WAIT, error_of, plain_error, reset
from servers import Listener
from tokens import bearer
from zookeeper import ZooKeeper

ROUTE = "/api/v1/config/startqelservices"
USER, PASSWORD = "qeluser", "Pq4start"
CONFIG = "/kandorwell/qel/config"
UNITS = ["pyx-qel-fluentbit.service", "pyx-qel-auth.service", "pyx-qel-policy.service",
         "pyx-qel-data.service", "pyx-qel-metadata.service", "pyx-qel-mgmt.service",
         "pyx-qel-collector.service", "pyx-qel-aggregator.service",
         "pyx-qel-repcollector.service", "pyx-qel-repaggregator.service",
         "pyx-qel-gateway.service", "pyx-dashboard.service"]
TOPICS = ["ReportingEvents", "InsightsEvents", "CloudAccounts", "EncryptionPolicy"]


@pytest.fixture(scope="module")
def env(module_service, pki):
    m = module_service("start", record=())
    server = ZooKeeper(m.base / "zk", pki)
    kafka = None
    zk = None
    try:
        kafka = Kafka(m.base / "kafka", pki)
        zk = server.client(USER, PASSWORD)
        zk.ensure_path(CONFIG, acl=[make_digest_acl(USER, PASSWORD, all=True)])
        m.kit.install("systemctl")
        # The service's certificate, key and CA file: its client certificate for the brokers.
        m.host.write(QEL_ETC + "/zkdigest.config", f"user={USER}\npassword={PASSWORD}\n")
        m.start(env={"ZK_URI": server.uri})
        m.zk, m.kafka = zk, kafka
        yield m
    finally:
        m.stop()
        if zk:
            zk.stop()
            zk.close()
        if kafka:
            kafka.stop()
        server.stop()


@pytest.fixture
def e(env):
    env.auth = bearer(env.host)  # a fresh access token: the module may outlive one
    reset(env.kit)
    env.log_start = len(env.kafka.nodes[0].log())
    return env


def set_param(e, name, value):
    path = f"{CONFIG}/{name}"
    acl = [make_digest_acl(USER, PASSWORD, all=True)]
    if e.zk.exists(path):
        e.zk.set(path, value.encode())
    else:
        e.zk.create(path, value.encode(), acl=acl)


def created_topics(e):
    """(topic, replication factor, result) of each creation since the test began, as the
    controller logged it: "SUCCESS", "TOPIC_ALREADY_EXISTS", "INVALID_REPLICATION_FACTOR"."""
    log = e.kafka.nodes[0].log()[e.log_start:]
    return [(m[1], int(m[2]), m[3]) for m in re.finditer(
        r"CreateTopics result\(s\): CreatableTopic\(name='([^']*)', numPartitions=1, "
        r"replicationFactor=(\d+), assignments=\[\], configs=\[\]\): ([A-Z_]+)", log)]


def creators(e, count):
    """The principal and listener of the clients of the first count topic creations. The broker
    that got a request logs it once its answer is sent, so this waits up to 10 s for them."""
    deadline = time.monotonic() + 10
    while True:
        found = [(r["principal"], r["listener"]) for node in e.kafka.nodes
                 for r in node.requests("CREATE_TOPICS") if not r["isForwarded"]]
        if len(found) >= count or time.monotonic() > deadline:
            return set(found)
        time.sleep(0.05)


def start(e, **kw):
    return e.svc.post(ROUTE, headers=e.auth, timeout=REPLY_WAIT, **kw)


def systemctl_calls(e):
    return e.kit.args("systemctl")


# First, on one broker.
def test_one_broker_with_a_trailing_comma_is_refused_and_the_product_starts(e):
    assert len(e.kafka.nodes) == 1
    set_param(e, "kafkauri", e.kafka.nodes[0].tls + ",")
    set_param(e, "kafkasecuremode", "yes")
    r = start(e)
    assert (r.status_code, r.content) == (200, b"")
    # A replica for each of the two entries; the one broker refuses each topic.
    assert created_topics(e) == [(t, 2, "INVALID_REPLICATION_FACTOR") for t in TOPICS]
    assert systemctl_calls(e) == [["enable", u] for u in UNITS] + [
        ["start", "pyx-qel-server.target"]]
    log = e.svc.log_text()
    for t in TOPICS:
        assert (f'level=error msg="Error while creating new Kafka topic {t}, Broker: Invalid '
                f"replication factor - Unable to replicate the partition 2 time(s): The target "
                f"replication factor of 2 cannot be reached because only 1 broker(s) are "
                f"registered") in log


def test_multi_broker_setting_creates_the_four_topics(e):
    if len(e.kafka.nodes) == 1:
        e.kafka.join()
    brokers = [n.tls for n in e.kafka.nodes]
    set_param(e, "kafkauri", ",".join(brokers))
    set_param(e, "kafkasecuremode", "yes")
    r = start(e, data=b"not read")
    assert (r.status_code, r.content) == (200, b"")
    assert created_topics(e) == [(t, 2, "SUCCESS") for t in TOPICS]
    assert systemctl_calls(e) == [["enable", u] for u in UNITS] + [
        ["start", "pyx-qel-server.target"]]
    # Over TLS, with the service's certificate as the client's.
    assert creators(e, len(TOPICS)) == {("User:CN=localhost", "SSL")}

    # Again: the topics are there, which the log says, and the product starts.
    reset(e.kit)
    e.log_start = len(e.kafka.nodes[0].log())
    r = start(e)
    assert (r.status_code, r.content) == (200, b"")
    assert created_topics(e) == [(t, 2, "TOPIC_ALREADY_EXISTS") for t in TOPICS]
    assert systemctl_calls(e)[-1] == ["start", "pyx-qel-server.target"]
    for t in TOPICS:
        assert (f"Error while creating new Kafka topic {t}, Broker: Topic already exists - "
                f"Topic '{t}' already exists.") in e.svc.log_text()


def test_single_broker_setting_creates_no_topic(e):
    set_param(e, "kafkauri", e.kafka.nodes[0].plain)
    set_param(e, "kafkasecuremode", "no")
    r = start(e)
    assert (r.status_code, r.content) == (200, b"")
    assert created_topics(e) == []
    assert systemctl_calls(e)[-1] == ["start", "pyx-qel-server.target"]


def test_failing_second_unit_stops_the_start(e):
    set_param(e, "kafkauri", ",".join(n.plain for n in e.kafka.nodes))
    set_param(e, "kafkasecuremode", "no")
    e.kit.answer("systemctl", out="Created symlink.\n", call=1)
    e.kit.answer("systemctl", err="Failed to enable unit: Unit file not found.\n", status=1,
                 call=2)
    r = start(e)
    assert (r.status_code, plain_error(r)) == (500, "exit status 1")
    assert systemctl_calls(e) == [["enable", UNITS[0]], ["enable", UNITS[1]]]
    assert created_topics(e) == []
    assert 'msg="Failed to enable services exit status 1 Created symlink.\\n"' in e.svc.log_text()


def test_brokers_that_are_down_stop_before_the_target(e):
    down = [Listener(), Listener()]
    for listener in down:
        listener.close()
    set_param(e, "kafkauri", ",".join(listener.address for listener in down))
    set_param(e, "kafkasecuremode", "no")
    r = start(e)  # three attempts, three seconds apart
    assert r.status_code == 500
    assert systemctl_calls(e) == [["enable", u] for u in UNITS]
    assert "Error while initializing new Kafka ClusterAdmin, " in e.svc.log_text()


def test_missing_broker_settings(e):
    set_param(e, "kafkauri", "")
    r = start(e)
    assert r.status_code == 400
    assert error_of(r) == ("ErrInvalidInput", "Input data is invalid", "Invalid Kafka details")
    assert systemctl_calls(e) == [["enable", u] for u in UNITS]


def test_failing_target_start(e):
    set_param(e, "kafkauri", e.kafka.nodes[0].plain)
    e.kit.answer("systemctl", out="starting\n", err="Job failed.\n", status=5,
                 args="start pyx-qel-server.target")
    r = start(e)
    assert (r.status_code, plain_error(r)) == (500, "exit status 5")
    assert 'msg="Failed to start services exit status 5 starting\\n"' in e.svc.log_text()

