"""Activation, container-network and high-availability activation scripts through the running
service: each script is a recording stand-in under the host root's script directory, run by the
real /bin/sh."""

import pytest

from programs import CHILD_ENV, REPLY_WAIT, error_of, plain_error, reset, start_with_child_env
from tokens import bearer

ACTIVATE = "/api/v1/config/runactivatescript"
SUBNET = "/api/v1/config/rundockersubnetscript"
HA = "/api/v1/config/runactivatehascript"
BIN = "opt/velmor/qel/bin/"


@pytest.fixture(scope="module")
def env(module_service):
    return start_with_child_env(module_service, "activation")


@pytest.fixture
def e(env):
    env.auth = bearer(env.host)
    reset(env.kit)
    for name in ("activate.sh", "subnet.sh", "ha.sh"):
        env.kit.install_at(env.host.path(BIN + name))
    return env


def post(e, path, body=None, **kw):
    kw.setdefault("headers", e.auth)
    return e.svc.post(path, json=body, timeout=REPLY_WAIT, **kw)


def script(e, name):
    return str(e.host.path(BIN + name))


def test_each_route_runs_its_script_with_its_arguments(e):
    assert post(e, ACTIVATE, {"SCRIPT_NAME": "activate.sh"}).status_code == 200
    assert post(e, SUBNET, {"scriptname": "subnet.sh", "dockersubnet": "10.9.0.0/16"}) \
        .status_code == 200
    # Without a subnet the script still gets one, empty, argument.
    assert post(e, SUBNET, {"ScriptName": "subnet.sh"}).status_code == 200
    r = post(e, HA, {"script_name": "ha.sh"})
    assert (r.status_code, r.content) == (200, b"")
    calls = e.kit.calls()
    assert [(c.name, c.path, c.args) for c in calls] == [
        ("activate.sh", script(e, "activate.sh"), []),
        ("subnet.sh", script(e, "subnet.sh"), ["10.9.0.0/16"]),
        ("subnet.sh", script(e, "subnet.sh"), [""]),
        ("ha.sh", script(e, "ha.sh"), []),
    ]
    assert all(c.env == CHILD_ENV for c in e.kit.calls())


# What each route makes of a script's standard error and exit: the activation and network
# scripts fail on any standard-error text, the high-availability script only on its exit.
@pytest.mark.parametrize("answer,activate,ha", [
    (dict(out="done\n"), None, None),
    (dict(err="warning: old kernel\n"),
     ("ErrInternalError", "An internal error occurred", "warning: old kernel\n"), None),
    (dict(err="no docker\n", status=3),
     ("ErrInternalError", "An internal error occurred", "no docker\n, exit status 3"),
     "exit status 3"),
    (dict(kill="KILL"),
     ("ErrInternalError", "An internal error occurred", ", signal: killed"), "signal: killed"),
], ids=["clean", "stderr-only", "exit-3", "killed"])
def test_standard_error_and_exit_rules(e, answer, activate, ha):
    for name in ("activate.sh", "subnet.sh", "ha.sh"):
        e.kit.answer(name, **answer)
    for path, name in ((ACTIVATE, "activate.sh"), (SUBNET, "subnet.sh")):
        r = post(e, path, {"script_name": name, "ScriptName": name})
        if activate is None:
            assert (r.status_code, r.content) == (200, b"")
        else:
            assert r.status_code == 500
            assert error_of(r) == activate, path
    if activate is not None:
        assert "Writing : ErrInternalError: " in e.svc.log_text()
    r = post(e, HA, {"script_name": "ha.sh"})
    if ha is None:
        assert (r.status_code, r.content) == (200, b"")
    else:
        assert r.status_code == 500
        assert plain_error(r) == ha
        status = "3" if ha == "exit status 3" else "-1"
        assert f"Exit Status of {script(e, 'ha.sh')} : {status}" in e.svc.log_text()
    assert len(e.kit.calls()) == 3


@pytest.mark.parametrize("name", ["../x", "a/b", "/etc/passwd", ".", "..", "", "ha.sh\x00x",
                                  "sub/"])
def test_names_that_leave_the_script_directory_are_refused(e, name):
    e.host.write(BIN + "a/b", "exit 0\n", mode=0o755)
    for path in (ACTIVATE, SUBNET, HA):
        r = post(e, path, {"script_name": name, "ScriptName": name})
        assert r.status_code == 400, path
        assert error_of(r)[:2] == ("ErrInvalidInput", "Input data is invalid")
    assert e.kit.calls() == []


def test_missing_script_is_its_file_error(e):
    for path, text in ((ACTIVATE, "Activate script not found: "),
                       (SUBNET, "Docker subnet script not found: "),
                       (HA, "Activate script not found: ")):
        r = post(e, path, {"script_name": "gone.sh", "ScriptName": "gone.sh"})
        assert r.status_code == 500
        stat_error = f"stat {script(e, 'gone.sh')}: no such file or directory"
        assert plain_error(r) == stat_error
        assert text + stat_error in e.svc.log_text()


def test_a_script_the_shell_refuses_fails_with_the_shell_text(e):
    e.host.write(BIN + "broken.sh", "if then\n", mode=0o755)
    r = post(e, ACTIVATE, {"script_name": "broken.sh"})
    assert r.status_code == 500
    assert error_of(r) == ("ErrInternalError", "An internal error occurred",
                           f'{script(e, "broken.sh")}: 1: Syntax error: "then" unexpected\n'
                           ", exit status 2")


@pytest.mark.parametrize("body,detail", [
    (b"", "Error while decoding the request, EOF"),
    (b"script_name=activate.sh", "Error while decoding the request, invalid character 's' "
                                 "looking for beginning of value"),
    (b'{"script_name": 5, "ScriptName": 5}', "Error while decoding the request, json: cannot "
     "unmarshal number into Go struct field .script_name of type string"),
    (b'["activate.sh"]', "Error while decoding the request, json: cannot unmarshal array into "
                         "Go value of type struct"),
])
def test_bodies_that_are_not_the_record(e, body, detail):
    for path in (ACTIVATE, SUBNET, HA):
        r = e.svc.post(path, data=body, headers=e.auth, timeout=REPLY_WAIT)
        assert r.status_code == 500
        code, _, got = error_of(r)
        assert code == "ErrInternalError"
        if path == SUBNET:
            got = got.replace(".ScriptName", ".script_name")
        assert got == detail
    assert e.kit.calls() == []


def test_megabytes_of_output_lose_no_reply(e):
    e.kit.answer("activate.sh", out="x" * (2 << 20))
    e.kit.answer("ha.sh", err="y" * (2 << 20), status=1)
    assert post(e, ACTIVATE, {"script_name": "activate.sh"}).status_code == 200
    r = post(e, HA, {"script_name": "ha.sh"})
    assert (r.status_code, plain_error(r)) == (500, "exit status 1")


def test_scripts_need_an_access_token(e):
    for path in (ACTIVATE, SUBNET, HA):
        r = post(e, path, {"script_name": "activate.sh"}, headers={})
        assert r.status_code == 401
    assert e.kit.calls() == []
