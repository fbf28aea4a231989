"""The product start through the running service: systemctl is a recording stand-in, the broker
settings come from the real TLS ZooKeeper (written with kazoo) and the topics are created on the
Kafka broker stand-in."""

import json
import signal
import subprocess
from types import SimpleNamespace

import pytest
from kazoo.security import make_digest_acl

from conftest import BINARY, QEL_ETC, SOURCE_DIR, Service, make_host_root
from programs import REPLY_WAIT, basic_tools, error_of, plain_error, reset, standin_env
from standin import StandIn
from tokens import bearer
from zookeeper import ZooKeeper

ROUTE = "/api/v1/config/startqelservices"
USER, PASSWORD = "qeluser", "Pq4start"
CONFIG = "/kandorwell/qel/config"
BROKER = str(SOURCE_DIR / "tests/kafka/broker.sh")
UNITS = ["pyx-qel-fluentbit.service", "pyx-qel-auth.service", "pyx-qel-policy.service",
         "pyx-qel-data.service", "pyx-qel-metadata.service", "pyx-qel-mgmt.service",
         "pyx-qel-collector.service", "pyx-qel-aggregator.service",
         "pyx-qel-repcollector.service", "pyx-qel-repaggregator.service",
         "pyx-qel-gateway.service", "pyx-dashboard.service"]
TOPICS = ["ReportingEvents", "InsightsEvents", "CloudAccounts", "EncryptionPolicy"]


@pytest.fixture(scope="module")
def env(tmp_path_factory, pki):
    if not BINARY:
        pytest.skip("QEL_BINARY is not set")
    base = tmp_path_factory.mktemp("start")
    server = ZooKeeper(base / "zk", pki)
    broker_dir = base / "broker"
    ports = subprocess.run([BROKER, "start", str(broker_dir), "--brokers", "2"], check=True,
                           capture_output=True, text=True).stdout.split()
    zk = None
    svc = None
    try:
        zk = server.client(USER, PASSWORD)
        zk.ensure_path(CONFIG, acl=[make_digest_acl(USER, PASSWORD, all=True)])
        kit = StandIn(base / "standin")
        kit.install("systemctl")
        host = make_host_root(base / "host", pki)
        host.write(QEL_ETC + "/zkdigest.config", f"user={USER}\npassword={PASSWORD}\n")
        service_env = standin_env(kit, basic_tools(base / "tools"))
        service_env["ZK_URI"] = server.uri
        svc = Service(BINARY, host, [], service_env, base / "run")
        svc.wait_ready()
        yield SimpleNamespace(kit=kit, svc=svc, host=host, zk=zk, broker=broker_dir,
                              brokers=[f"127.0.0.1:{p}" for p in ports])
    finally:
        if svc:
            svc.stop(signal.SIGKILL)
        if zk:
            zk.stop()
            zk.close()
        subprocess.run([BROKER, "stop", str(broker_dir)], check=True)
        server.stop()


@pytest.fixture
def e(env):
    env.auth = bearer(env.host)  # a fresh access token: the module may outlive one
    reset(env.kit)
    (env.broker / "requests.jsonl").unlink(missing_ok=True)
    (env.broker / "refusals.json").unlink(missing_ok=True)
    return env


def set_param(e, name, value):
    path = f"{CONFIG}/{name}"
    acl = [make_digest_acl(USER, PASSWORD, all=True)]
    if e.zk.exists(path):
        e.zk.set(path, value.encode())
    else:
        e.zk.create(path, value.encode(), acl=acl)


def created_topics(e):
    p = e.broker / "requests.jsonl"
    records = [json.loads(line) for line in p.read_text().splitlines()] if p.exists() else []
    return [(t["name"], t["replication_factor"])
            for r in records if r.get("api") == "CreateTopics" for t in r["topics"]]


def start(e, **kw):
    return e.svc.post(ROUTE, headers=e.auth, timeout=REPLY_WAIT, **kw)


def systemctl_calls(e):
    return e.kit.args("systemctl")


def test_multi_broker_setting_creates_the_four_topics(e):
    set_param(e, "kafkauri", ",".join(e.brokers))
    set_param(e, "kafkasecuremode", "No")
    r = start(e, data=b"not read")
    assert (r.status_code, r.content) == (200, b"")
    assert created_topics(e) == [(t, 2) for t in TOPICS]
    assert systemctl_calls(e) == [["enable", u] for u in UNITS] + [
        ["start", "pyx-qel-server.target"]]


def test_single_broker_setting_creates_no_topic(e):
    set_param(e, "kafkauri", e.brokers[0])
    set_param(e, "kafkasecuremode", "no")
    r = start(e)
    assert (r.status_code, r.content) == (200, b"")
    assert created_topics(e) == []
    assert systemctl_calls(e)[-1] == ["start", "pyx-qel-server.target"]


def test_failing_second_unit_stops_the_start(e):
    set_param(e, "kafkauri", ",".join(e.brokers))
    set_param(e, "kafkasecuremode", "no")
    e.kit.answer("systemctl", out="Created symlink.\n", call=1)
    e.kit.answer("systemctl", err="Failed to enable unit: Unit file not found.\n", status=1,
                 call=2)
    r = start(e)
    assert (r.status_code, plain_error(r)) == (500, "exit status 1")
    assert systemctl_calls(e) == [["enable", UNITS[0]], ["enable", UNITS[1]]]
    assert created_topics(e) == []
    assert 'msg="Failed to enable services exit status 1 Created symlink.\\n"' in e.svc.log_text()


def test_refused_topic_stops_before_the_target(e):
    set_param(e, "kafkauri", ",".join(e.brokers))
    set_param(e, "kafkasecuremode", "no")
    (e.broker / "refusals.json").write_text(json.dumps({"CloudAccounts": [41, "not now"]}))
    r = start(e)
    assert r.status_code == 500
    assert [name for name, _ in created_topics(e)] == TOPICS[:3]
    assert systemctl_calls(e) == [["enable", u] for u in UNITS]


def test_missing_broker_settings(e):
    set_param(e, "kafkauri", "")
    r = start(e)
    assert r.status_code == 400
    assert error_of(r) == ("ErrInvalidInput", "Input data is invalid", "Invalid Kafka details")
    assert systemctl_calls(e) == [["enable", u] for u in UNITS]


def test_failing_target_start(e):
    set_param(e, "kafkauri", e.brokers[0])
    e.kit.answer("systemctl", out="starting\n", err="Job failed.\n", status=5,
                 args="start pyx-qel-server.target")
    r = start(e)
    assert (r.status_code, plain_error(r)) == (500, "exit status 5")
    assert 'msg="Failed to start services exit status 5 starting\\n"' in e.svc.log_text()
