"""Dependency configuration through the running service: the dependency script and java are
recording stand-ins; only what the kit installs is found on the service's PATH."""

import json

import pytest

from programs import REPLY_WAIT, error_of, plain_error, reset
from tokens import bearer

ROUTE = "/api/v1/config/configdependency"
SCRIPT = "opt/velmor/qel/bin/dependency_config.sh"
JDK17 = 'openjdk version "17.0.4" 2022-07-19\nOpenJDK Runtime Environment (build 17.0.4+8)\n'


@pytest.fixture(scope="module")
def env(module_service):
    m = module_service("dependency", record=("ZK_URI", "KAFKA_NONSECURE"))
    m.start(env={"ZK_URI": "10.9.8.7:2281"})
    m.script = m.host.path(SCRIPT)
    return m


@pytest.fixture
def e(env):
    env.auth = bearer(env.host)  # a fresh access token: the module may outlive one
    reset(env.kit)
    env.kit.install_at(env.script)
    (env.kit.bin / "java").unlink(missing_ok=True)
    return env


def post(e, body, token=True):
    data = body if isinstance(body, bytes) else json.dumps(body)
    return e.svc.post(ROUTE, data=data, headers=e.auth if token else {},
                      timeout=REPLY_WAIT)


def script_args(e):
    return e.kit.args("dependency_config.sh")


@pytest.mark.parametrize("body,args", [
    ({"dependency_type": "os", "is_secure": "yes", "port": "9200"},
     ["-type", "os", "-is_secure", "yes"]),
    ({"dependency_type": "zk", "is_secure": "yes"}, ["-type", "zk"]),
    ({"dependency_type": "kafka", "is_secure": "no", "port": "9093",
      "zk_uri": "10.0.0.1:2181,10.0.0.2:2181"},
     ["-type", "kafka", "-is_secure", "no", "-port", "9093", "-server_ip", "10.0.0.1",
      "-fresh", "false"]),
    ({"dependency_type": "kafka"},
     ["-type", "kafka", "-is_secure", "", "-port", "", "-server_ip", "", "-fresh", "false"]),
    ({"DEPENDENCY_TYPE": "database", "password": "pw with blanks"},
     ["-type", "database", "-pwd", "pw with blanks"]),
    ({"dependency_type": "firewall", "config_type": "open-ports"},
     ["-type", "firewall", "-config_type", "open-ports"]),
])
def test_every_type(e, body, args):
    r = post(e, body)
    assert (r.status_code, r.content) == (200, b"")
    (call,) = e.kit.calls("dependency_config.sh")
    assert call.args == args
    assert call.path == str(e.script)
    assert call.env == {"ZK_URI": "10.9.8.7:2281", "KAFKA_NONSECURE": "yes"}


@pytest.mark.parametrize("answer,fresh", [
    (dict(err=JDK17), "true"),
    (dict(out="17.0.4"), "true"),
    (dict(err='openjdk version "11.0.16" 2022-07-19\n'), "false"),
    (dict(err="Error: could not create the Java virtual machine\n", status=1), "false"),
    (dict(kill="KILL"), "false"),
])
def test_fresh_only_with_java_17_0_4(e, answer, fresh):
    e.kit.install("java")
    e.kit.answer("java", **answer)
    r = post(e, {"dependency_type": "kafka", "is_secure": "yes", "port": "9092",
                 "zk_uri": "zk.local"})
    assert r.status_code == 200
    assert e.kit.args("java") == [["-version"]]
    assert script_args(e)[0][-3:] == ["zk.local", "-fresh", fresh]


def test_firewall_state(e):
    e.kit.answer("dependency_config.sh", out="active\n", err="ignored\n")
    r = post(e, {"dependency_type": "firewall-state", "config_type": "-x"})
    assert (r.status_code, r.headers["Content-Type"]) == (200, "application/json; charset=UTF-8")
    assert r.content == b'{"Status":"active\\n"}\n'
    assert script_args(e) == [["-type", "firewall-state"]]

    reset(e.kit)
    e.kit.answer("dependency_config.sh", out="partial", err="firewalld not running\n", status=4)
    r = post(e, {"dependency_type": "firewall-state"})
    assert (r.status_code, error_of(r)) == (
        500, ("ErrInternalError", "An internal error occurred", ", exit status 4"))


@pytest.mark.parametrize("kind,log", [
    ("os", "Opensearch configuration failed: "), ("zk", "Zookeeper configuration failed: "),
    ("kafka", "Kafka configuration failed: "), ("database", "Database configuration failed: "),
    ("firewall", "Firewall configuration failed: "),
])
def test_script_failure(e, kind, log):
    e.kit.answer("dependency_config.sh", out="half done\n", err="cannot reach host\n", status=3)
    r = post(e, {"dependency_type": kind})
    assert (r.status_code, error_of(r)) == (
        500, ("ErrInternalError", "An internal error occurred", "cannot reach host\n, exit status 3"))
    assert log in e.svc.log_text()


@pytest.mark.parametrize("body", [
    {"dependency_type": "OS", "is_secure": "yes"},
    {"dependency_type": ""},
    {"dependency_type": "mysql"},
    {"dependency_type": "os", "is_secure": "-h"},
    {"dependency_type": "os", "is_secure": "yes\n-type"},
    {"dependency_type": "kafka", "port": "9092\r"},
    {"dependency_type": "kafka", "zk_uri": "--help:2181"},
    {"dependency_type": "kafka", "zk_uri": "a\u0000b:2181"},
    {"dependency_type": "kafka", "is_secure": "-1"},
    {"dependency_type": "firewall", "config_type": "--reset"},
    {"dependency_type": "firewall", "config_type": "on\noff"},
])
def test_refused_requests_run_nothing(e, body):
    e.kit.install("java")
    r = post(e, body)
    assert r.status_code == 400
    assert error_of(r)[:2] == ("ErrInvalidInput", "Input data is invalid")
    assert e.kit.calls() == []


def test_unknown_type_is_logged(e):
    post(e, {"dependency_type": "ZK"})
    assert 'msg="Invalid dependency type "' in e.svc.log_text()


def test_password_reaches_the_script_and_no_log_line(e):
    secret = "Xq7-secret-Pw"
    assert post(e, {"dependency_type": "database", "password": secret}).status_code == 200
    e.kit.answer("dependency_config.sh", err="denied\n", status=1)
    assert post(e, {"dependency_type": "database", "password": secret}).status_code == 500
    for kind in ("os", "zk", "kafka", "firewall", "firewall-state", "nosuch"):
        post(e, {"dependency_type": kind, "password": secret, "username": "admin"})
    assert script_args(e)[:2] == [["-type", "database", "-pwd", secret]] * 2
    log = e.svc.log_text()
    assert "The request is : {kafka" in log and "level=debug" in log
    assert secret not in log


def test_missing_script_fails_every_request(e):
    e.script.unlink()
    for body in (b"not json", {"dependency_type": "zk"}, {"dependency_type": "nosuch"}):
        r = post(e, body)
        assert (r.status_code, plain_error(r)) == (
            500, f"stat {e.script}: no such file or directory")
    assert "Dependency script not found: stat " in e.svc.log_text()


@pytest.mark.parametrize("body,message", [
    (b"", "EOF"),
    (b"dependency_type=zk", "invalid character 'd' looking for beginning of value"),
    (b'{"dependency_type": ["zk"]}', None),
    (b'{"dependency_type": "zk", "port": 9092}', None),
])
def test_bad_bodies(e, body, message):
    r = post(e, body)
    assert r.status_code == 500
    text = plain_error(r)
    assert text == message if message else text.startswith("json: cannot unmarshal")
    assert e.kit.calls() == []


def test_script_not_executable_killed_or_loud(e):
    e.kit.answer("dependency_config.sh", kill="KILL", args="-type zk")
    e.kit.answer("dependency_config.sh", out="s" * (3 << 20), args="-type firewall-state")
    r = post(e, {"dependency_type": "zk"})
    assert (r.status_code, error_of(r)[2]) == (500, ", signal: killed")
    r = post(e, {"dependency_type": "firewall-state"})
    assert r.status_code == 200 and r.json() == {"Status": "s" * (3 << 20)}
    e.script.chmod(0o644)
    r = post(e, {"dependency_type": "zk"})
    assert (r.status_code, error_of(r)[2]) == (500, f", fork/exec {e.script}: permission denied")


def test_access_token_needed(e):
    assert post(e, {"dependency_type": "zk"}, token=False).status_code == 401
    assert e.kit.calls() == []
