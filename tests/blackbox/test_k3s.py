"""The move to K3s through the running service: docker is a recording stand-in first on the
service's PATH, the product's scripts are stand-ins at their host paths run by the real sh."""

import os

import pytest

from conftest import QEL_ETC
from programs import CHILD_ENV, REPLY_WAIT, error_of, plain_error, reset, start_with_child_env
from tokens import bearer

MIGRATED = "/api/v1/config/isdatamigrated"
PREPARE = "/api/v1/config/preparefork3sha"
LEAVE = "/api/v1/config/leaveswarmactivatek3s"
ENABLE = "/api/v1/config/enablek3s"
START = "/api/v1/config/startk3s"
BIN = "opt/velmor/qel/bin/"
EXT = BIN + "qel_ext_service.sh"
ACTIVATE_EXT = BIN + "activate_qel_ext.sh"
CHECK = BIN + "qel_datamigrated.sh"
IDENTITY = QEL_ETC + "/kafka/kafka-logs/meta.properties"


@pytest.fixture(scope="module")
def env(module_service, pki):
    m = start_with_child_env(module_service, "k3s", tools=("sh",))
    m.client = (str(pki / "client.crt"), str(pki / "client.key"))
    return m


@pytest.fixture
def e(env):
    env.auth = bearer(env.host)
    reset(env.kit)
    env.kit.install("docker")
    for script in (EXT, ACTIVATE_EXT, CHECK):
        env.kit.install_at(env.host.path(script))
    env.host.remove(QEL_ETC + "/kafka")
    env.host.path(IDENTITY).parent.mkdir(parents=True)
    return env


def post(e, path, body=None, **kw):
    kw.setdefault("headers", e.auth)
    if body is not None and "data" not in kw:
        kw["json"] = body
    return e.svc.post(path, timeout=REPLY_WAIT, **kw)


def calls(e):
    return [(c.name, c.args) for c in e.kit.calls()]


def path_of(e, rel):
    return str(e.host.path(rel))


# -- migration check


def test_migration_check(e):
    r = e.svc.post(MIGRATED, data=b"not read", timeout=REPLY_WAIT)  # no token needed
    assert (r.status_code, r.content) == (200, b"")
    assert calls(e) == [("qel_datamigrated.sh", [])]
    assert e.kit.calls()[0].path == path_of(e, CHECK)
    assert e.kit.calls()[0].env == CHILD_ENV
    for answer, text in ((dict(out="3 of 9 indices\n", err="still copying\n", status=1),
                          "exit status 1"), (dict(kill="TERM"), "signal: terminated")):
        reset(e.kit)
        e.kit.answer("qel_datamigrated.sh", **answer)
        r = e.svc.post(MIGRATED, timeout=REPLY_WAIT)
        assert (r.status_code, plain_error(r)) == (500, text)
    assert r"Error while checking data migrated still copying\n, exit status 1" in e.svc.log_text()


def test_missing_migration_check_is_named(e):
    e.host.remove(CHECK)
    r = e.svc.post(MIGRATED, timeout=REPLY_WAIT)
    assert r.status_code == 500
    assert plain_error(r) == f"stat {path_of(e, CHECK)}: no such file or directory"


# -- broker identity file


def test_identity_file_is_written_once_whole_and_readable(e):
    r = post(e, PREPARE, {"brokerid": "1", "CLUSTERID": "Zk9_wq-RQ2yV4n1rAcmM7g"})
    assert (r.status_code, r.content) == (200, b"")
    p = e.host.path(IDENTITY)
    assert p.read_text() == "cluster.id=Zk9_wq-RQ2yV4n1rAcmM7g\nversion=0\nbroker.id=1\n"
    assert os.stat(p).st_mode & 0o7777 == 0o644
    assert os.listdir(p.parent) == ["meta.properties"]
    # An existing file stays as it is, also when its mode differs.
    p.write_text("cluster.id=old\nversion=0\nbroker.id=7\n")
    os.chmod(p, 0o600)
    assert post(e, PREPARE, {"Brokerid": "2", "Clusterid": "new"}).status_code == 200
    assert p.read_text() == "cluster.id=old\nversion=0\nbroker.id=7\n"
    assert os.stat(p).st_mode & 0o7777 == 0o600


@pytest.mark.parametrize("body,status,detail", [
    ({"Brokerid": "1\nlog.dirs=/", "Clusterid": "c"}, 400, None),
    ({"Brokerid": "1", "Clusterid": "c\r"}, 400, None),
    (b"broker.id=1", 500, "Error while decoding the request, invalid character 'b' looking for "
                          "beginning of value"),
    (b"", 500, "Error while decoding the request, EOF"),
    ({"Brokerid": 1}, 500, "Error while decoding the request, json: cannot unmarshal number into "
                           "Go struct field .Brokerid of type string"),
])
def test_identity_refusals_write_nothing(e, body, status, detail):
    r = post(e, PREPARE, data=body) if isinstance(body, bytes) else post(e, PREPARE, body)
    assert r.status_code == status
    code, _, got = error_of(r)
    if status == 400:
        assert code == "ErrInvalidInput"
    else:
        assert (code, got) == ("ErrInternalError", detail)
    assert os.listdir(e.host.path(IDENTITY).parent) == []


def test_identity_file_that_cannot_be_created_is_a_failure(e):
    e.host.remove(QEL_ETC + "/kafka")
    r = post(e, PREPARE, {"Brokerid": "1", "Clusterid": "c"})
    assert r.status_code == 500
    assert plain_error(r) == f"open {path_of(e, IDENTITY)}: no such file or directory"
    assert f"Cannot create {path_of(e, IDENTITY)}" in e.svc.log_text()
    # A file where the log directory should be.
    e.host.write(QEL_ETC + "/kafka/kafka-logs", "not a directory")
    r = post(e, PREPARE, {"Brokerid": "1", "Clusterid": "c"})
    assert (r.status_code, plain_error(r)) == (
        500, f"stat {path_of(e, IDENTITY)}: not a directory")


# -- leaving the swarm


def test_leaving_the_swarm_removes_the_network_and_activates(e):
    e.kit.answer("docker", out="Node left the swarm.\n", err="warning\n", args="swarm leave *")
    r = post(e, LEAVE, data=b"not read")
    assert (r.status_code, r.content) == (200, b"")
    assert calls(e) == [("docker", ["swarm", "leave", "--force"]),
                        ("docker", ["network", "rm", "qelnet"]),
                        ("activate_qel_ext.sh", [])]
    assert e.kit.calls()[2].path == path_of(e, ACTIVATE_EXT)
    assert all(c.env == CHILD_ENV for c in e.kit.calls())


@pytest.mark.parametrize("case,ran", [
    ("docker missing", []),
    ("not a member", [("docker", ["swarm", "leave", "--force"])]),
    ("network removal fails", [("docker", ["swarm", "leave", "--force"]),
                               ("docker", ["network", "rm", "qelnet"])]),
    ("activation fails", [("docker", ["swarm", "leave", "--force"]),
                          ("docker", ["network", "rm", "qelnet"]), ("activate_qel_ext.sh", [])]),
])
def test_leaving_stops_at_the_first_failure(e, case, ran):
    if case == "docker missing":
        (e.kit.bin / "docker").unlink()
    elif case == "not a member":
        e.kit.answer("docker", err="Error response from daemon: This node is not part of a "
                                   "swarm\n", status=1, args="swarm leave *")
    elif case == "network removal fails":
        e.kit.answer("docker", err="Error: No such network: qelnet\n", status=1,
                     args="network rm *")
    else:
        e.kit.answer("activate_qel_ext.sh", status=2)
    r = post(e, LEAVE)
    assert r.status_code == 500
    missing = 'exec: "docker": executable file not found in $PATH'
    assert plain_error(r) == {"docker missing": missing,
                              "activation fails": "exit status 2"}.get(case, "exit status 1")
    assert calls(e) == ran


def test_leaving_needs_the_external_service_script(e):
    e.host.remove(EXT)
    r = post(e, LEAVE)
    assert (r.status_code, plain_error(r)) == (
        500, f"stat {path_of(e, EXT)}: no such file or directory")
    assert calls(e) == []


# -- high availability and start


@pytest.mark.parametrize("hosts,args", [
    (["10.0.0.5"], ["enableha", "10.0.0.5"]),
    (["10.0.0.5", "k3s-token"], ["enableha", "10.0.0.5", "k3s-token"]),
    (["a", "b", "c", "d", "e"], ["enableha", "a", "b"]),
    (["a", "", "-ignored"], ["enableha", "a", ""]),
])
def test_enable_passes_one_or_two_elements(e, hosts, args):
    e.kit.answer("qel_ext_service.sh", out="enabled\n", err="notice: restarting\n")
    r = post(e, ENABLE, hosts)
    assert (r.status_code, r.content) == (200, b"")
    assert calls(e) == [("qel_ext_service.sh", args)]
    assert e.kit.calls()[0].path == path_of(e, EXT)
    assert e.kit.calls()[0].env == CHILD_ENV


@pytest.mark.parametrize("body,status,detail", [
    (b"[]", 500, "Error while decoding the request"),
    (b"null", 500, "Error while decoding the request"),
    (b"", 500, "Error while decoding the request, EOF"),
    (b'{"hosts":["a"]}', 500, "Error while decoding the request, json: cannot unmarshal object "
                              "into Go value of type []string"),
    (b"[1]", 500, "Error while decoding the request, json: cannot unmarshal number into Go "
                  "value of type string"),
    (b'["-x"]', 400, None),
    (b'["a", "--uninstall"]', 400, None),
    (b'["a\\nb"]', 400, None),
    (b'["a", "b\\r"]', 400, None),
    (b'["a\\u0000b"]', 400, None),
])
def test_enable_refusals_run_nothing(e, body, status, detail):
    r = post(e, ENABLE, data=body)
    assert r.status_code == status
    code, _, got = error_of(r)
    if status == 400:
        assert code == "ErrInvalidInput"
    else:
        assert (code, got) == ("ErrInternalError", detail)
    assert calls(e) == []


def test_enable_and_start_fail_on_the_exit_only(e):
    e.kit.answer("qel_ext_service.sh", err="k3s: no quorum\n", status=1, args="enableha *")
    e.kit.answer("qel_ext_service.sh", out="started\n", err="k3s: slow start\n", args="start")
    r = post(e, ENABLE, ["10.0.0.5"])
    assert (r.status_code, plain_error(r)) == (500, "exit status 1")
    assert r"Error while enabling k3s k3s: no quorum\n, exit status 1" in e.svc.log_text()
    r = post(e, START, data=b"not read")
    assert (r.status_code, r.content) == (200, b"")
    reset(e.kit)
    e.kit.answer("qel_ext_service.sh", kill="KILL")
    r = post(e, START)
    assert (r.status_code, plain_error(r)) == (500, "signal: killed")
    assert calls(e) == [("qel_ext_service.sh", ["start"])]


# -- who may call


def test_each_move_needs_a_token_or_a_client_certificate(e):
    requests = [(PREPARE, {"Brokerid": "1", "Clusterid": "c"}), (LEAVE, None),
                (ENABLE, ["10.0.0.5"]), (START, None)]
    for path, body in requests:
        for headers in ({}, bearer(e.host, "uref"), bearer(e.host, "sauth")):
            assert post(e, path, body, headers=headers).status_code == 401, path
    assert calls(e) == []
    assert not e.host.path(IDENTITY).exists()
    for path, body in requests:
        assert post(e, path, body).status_code == 200, path
    e.host.path(IDENTITY).unlink()
    for path, body in requests:
        assert post(e, path, body, headers={}, cert=e.client).status_code == 200, path
    assert e.host.path(IDENTITY).exists()
    assert [n for n, _ in calls(e)] == [
        "docker", "docker", "activate_qel_ext.sh", "qel_ext_service.sh", "qel_ext_service.sh"] * 2
