"""System services and container images through the running service: systemctl and the image
script are recording stand-ins, found first on the service's PATH or at the host path."""


import pytest

from programs import CHILD_ENV, REPLY_WAIT, error_of, plain_error, reset, start_with_child_env
from tokens import bearer

RESTART = "/api/v1/config/restartservice"
ENABLE = "/api/v1/config/enabledisableservice"
STATUS = "/api/v1/config/checkservicestatus"
IMAGES = "/api/v1/config/loaddockerimages"
SCRIPT = "opt/velmor/qel/bin/activate_qel.sh"
UNIT = "pyx-qel-auth.service"


@pytest.fixture(scope="module")
def env(module_service):
    return start_with_child_env(module_service, "services")


@pytest.fixture
def e(env):
    env.auth = bearer(env.host)  # a fresh access token: the module may outlive one
    reset(env.kit)
    env.kit.install("systemctl")
    env.kit.install_at(env.host.path(SCRIPT))
    return env


def post(e, path, body=None, token=True, **kw):
    return e.svc.post(path, json=body, headers=e.auth if token else {},
                      timeout=REPLY_WAIT, **kw)


def test_argument_vectors_and_environment(e):
    e.kit.answer("systemctl", out="active\n", args="is-active *")
    assert post(e, RESTART, {"service": UNIT, "action": "try-restart"}).status_code == 200
    assert post(e, ENABLE, {"Service": UNIT, "ACTION": "disable"}).status_code == 200
    # The status route needs no token and reads no action.
    r = post(e, STATUS, {"service": "pyx-qel-server.target"}, token=False)
    assert (r.status_code, r.content) == (200, b"")
    r = post(e, IMAGES, data=b"not read")
    assert (r.status_code, r.content) == (200, b"")

    calls = e.kit.calls()
    assert [(c.name, c.args) for c in calls] == [
        ("systemctl", ["try-restart", "--", UNIT]),
        ("systemctl", ["disable", "--", UNIT]),
        ("systemctl", ["is-active", "--", "pyx-qel-server.target"]),
        ("activate_qel.sh", []),
    ]
    assert calls[3].path == str(e.host.path(SCRIPT))
    for c in calls:
        assert c.env == CHILD_ENV


# What systemctl does and how each route answers: status and, for a failure, the detail.
STDERR_RULES = [
    # route, systemctl's output, error text and exit, answer
    (RESTART, "", "Warning: unit file changed on disk\n", 0,
     (500, "Warning: unit file changed on disk\n")),
    (ENABLE, "", "Created symlink /etc/x -> /y.\n", 0, (200, None)),
    (RESTART, "", "Job failed.\n", 1, (500, "Job failed.\n, exit status 1")),
    (ENABLE, "", "", 1, (500, ", exit status 1")),
    (RESTART, "done\n", "", 0, (200, None)),
    (STATUS, "active\n\n", "", 0, (200, None)),
    (STATUS, "active", "ignored on success\n", 0, (200, None)),
    (STATUS, "active\r\n", "", 0, (500, "")),
    (STATUS, " active\n", "odd\n", 0, (500, "odd\n")),
    (STATUS, "inactive\n", "", 3, (500, ", exit status 3")),
    (STATUS, "active\n", "", 3, (500, ", exit status 3")),
]


@pytest.mark.parametrize("path,out,err,status,answer", STDERR_RULES)
def test_standard_error_rules(e, path, out, err, status, answer):
    e.kit.answer("systemctl", out=out, err=err, status=status)
    r = post(e, path, {"service": UNIT, "action": "enable" if path == ENABLE else "restart"})
    assert r.status_code == answer[0]
    if answer[0] == 200:
        assert r.content == b""
    else:
        assert error_of(r) == ("ErrInternalError", "An internal error occurred", answer[1])
    assert len(e.kit.calls("systemctl")) == 1


@pytest.mark.parametrize("path,body", [
    (RESTART, {"service": "-x.service", "action": "restart"}),
    (RESTART, {"service": UNIT, "action": "enable"}),
    (RESTART, {"service": UNIT, "action": "--force"}),
    (RESTART, {"service": UNIT + ";reboot", "action": "restart"}),
    (RESTART, {"service": UNIT}),
    (ENABLE, {"service": UNIT, "action": "mask"}),
    (ENABLE, {"service": "pyx-qel-auth", "action": "enable"}),
    (ENABLE, {"service": "x.service\u0000", "action": "enable"}),
    (STATUS, {"service": "--all"}),
    (STATUS, {"service": "a\nb.service"}),
    (STATUS, {}),
])
def test_refused_units_and_actions_run_nothing(e, path, body):
    r = post(e, path, body)
    assert r.status_code == 400
    assert error_of(r)[:2] == ("ErrInvalidInput", "Input data is invalid")
    assert e.kit.calls() == []


@pytest.mark.parametrize("body,message", [
    (b"", "EOF"),
    (b"service=x", "invalid character 's' looking for beginning of value"),
    (b'{"service": 5}', None),
    (b'["x.service"]', None),
    (b'{"service": "x.service"', "unexpected EOF"),
])
def test_bad_bodies(e, body, message):
    for path in (RESTART, ENABLE, STATUS):
        r = post(e, path, data=body)
        assert r.status_code == 500
        text = plain_error(r)
        assert text == message if message else text.startswith("json: cannot unmarshal")
    assert e.kit.calls() == []


def test_access_token_needed(e):
    for path in (RESTART, ENABLE, IMAGES, "/api/v1/config/startqelservices"):
        assert post(e, path, {"service": UNIT, "action": "restart"}, token=False).status_code == 401
    assert e.kit.calls() == []


def test_programs_missing_killed_or_loud(e):
    # A program killed by a signal, and one writing megabytes, are answered in full.
    e.kit.answer("systemctl", kill="KILL", args="restart *")
    e.kit.answer("systemctl", out="x" * (4 << 20), err="y" * (4 << 20), args="is-active *")
    r = post(e, RESTART, {"service": UNIT, "action": "restart"})
    assert (r.status_code, error_of(r)[2]) == (500, ", signal: killed")
    r = post(e, STATUS, {"service": UNIT})
    assert (r.status_code, error_of(r)[2]) == (500, "y" * (4 << 20))

    (e.kit.bin / "systemctl").unlink()
    r = post(e, ENABLE, {"service": UNIT, "action": "enable"})
    assert r.status_code == 500
    assert error_of(r)[2] == ', exec: "systemctl": executable file not found in $PATH'


def test_image_script_failures(e):
    script = e.host.path(SCRIPT)
    e.kit.answer("activate_qel.sh", err="no space\n", status=2)
    r = post(e, IMAGES)
    assert (r.status_code, plain_error(r)) == (500, "exit status 2")

    script.chmod(0o644)
    r = post(e, IMAGES)
    assert (r.status_code, plain_error(r)) == (500, f"fork/exec {script}: permission denied")

    script.unlink()
    r = post(e, IMAGES)
    assert (r.status_code, plain_error(r)) == (500, f"stat {script}: no such file or directory")
    assert len(e.kit.calls()) == 1
    log = e.svc.log_text()
    assert "Failed to import qel docker images exit status 2" in log
    assert "activate qel script not found: stat " in log
