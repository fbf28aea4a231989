"""Health report, repair and the node count of the infrastructure cluster through the running
service. The health tool is a small script under the host root that writes the report the test
left for its option and then answers through the recording stand-in; docker and kubectl are
stand-ins first on the service's PATH, the kubectl pipelines run in the real bash. The module's
tests share one service and its log: each test looks only at the log lines written since it
began."""

import os
import re
import shutil
import subprocess
import time

import pytest

from conftest import QEL_ETC, parse_reply, tcp_sockets
from programs import CHILD_ENV, REPLY_WAIT, error_of, plain_error, reset, start_with_child_env
from tokens import bearer, make_token

HEALTH = "/api/v1/config/healthcheck"
AUTOFIX = "/api/v1/config/autofix"
NODES = "/api/v1/config/checkinfranodes"
TOOL = "opt/velmor/qel/bin/qelhealth"
REPORT = QEL_ETC + "/health.json"
STATUS_FILE = QEL_ETC + "/configurationStatus.json"
TEXT_PLAIN = "text/plain; charset=utf-8"

TOOL_SCRIPT = """#!/bin/sh
# Numbers its run and notes it ("start <option> <n>", "end <option>") and any run that overlaps
# another; waits while the test holds runs ($S/hold); writes the report left for its option
# ($S/report-web, $S/report-autofix), or "run <n>" when $S/numbered exists; then records and
# answers as the stand-in.
S={state}
mkdir "$S/busy" 2>/dev/null || echo overlap >> "$S/overlaps"
n=0
[ -f "$S/count" ] && read -r n < "$S/count"
n=$((n + 1))
echo "$n" > "$S/count"
echo "start $1 $n" >> "$S/runs"
while [ -e "$S/hold" ]; do sleep 0.01; done
if [ -f "$S/numbered" ]; then
  echo "run $n" > "{report}"
elif [ -f "$S/report$1" ]; then
  cat "$S/report$1" > "{report}"
fi
echo "end $1" >> "$S/runs"
rmdir "$S/busy"
exec "{recorder}" "$@"
"""


@pytest.fixture(scope="module")
def env(module_service, pki):
    m = start_with_child_env(module_service, "health", tools=("bash", "grep", "mkdir", "rmdir"))
    # A certificate of a CA the service does not trust.
    stranger = m.base / "stranger"
    stranger.mkdir()
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=stranger", "-keyout", str(stranger / "key.pem"),
                    "-out", str(stranger / "cert.pem")], check=True, capture_output=True)
    m.state = m.base / "tool-state"
    m.client = (str(pki / "client.crt"), str(pki / "client.key"))
    m.stranger = (str(stranger / "cert.pem"), str(stranger / "key.pem"))
    return m


@pytest.fixture
def e(env):
    env.auth = bearer(env.host)
    reset(env.kit)
    shutil.rmtree(env.state, ignore_errors=True)
    env.state.mkdir()
    recorder = env.kit.install_at(env.kit.dir / "recorder" / "qelhealth")
    env.host.write(TOOL, TOOL_SCRIPT.format(state=env.state, report=env.host.path(REPORT),
                                            recorder=recorder), mode=0o755)
    env.host.remove(REPORT)
    env.host.remove(STATUS_FILE)
    env.kit.install("docker")
    env.kit.install("kubectl")
    log = env.svc.log_path
    env.log_start = log.stat().st_size if log.exists() else 0
    return env


def post(e, path, **kw):
    kw.setdefault("headers", e.auth if path == AUTOFIX else {})
    return e.svc.post(path, timeout=REPLY_WAIT, **kw)


def leave_report(e, option, content):
    (e.state / ("report" + option)).write_bytes(content)


def tool_args(e):
    return e.kit.args("qelhealth")


def logged(e):
    """The (level, message) of each log line written since the test began, the message as the
    log quotes it (a line feed in it is the two characters backslash and n)."""
    with open(e.svc.log_path, "rb") as f:
        f.seek(e.log_start)
        text = f.read().decode(errors="replace")
    return re.findall(r'level=(\w+) msg="((?:[^"\\]|\\.)*)"', text)


def errors_logged(e):
    return [msg for level, msg in logged(e) if level == "error"]


def wait_for(condition, what):
    deadline = time.monotonic() + REPLY_WAIT
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.01)


def tool_runs(e):
    """The tool's runs so far: (option, number) in the order they began."""
    p = e.state / "runs"
    lines = p.read_text().splitlines() if p.exists() else []
    return [(w[1], int(w[2])) for w in map(str.split, lines) if w[0] == "start"]


def send_call(e, path=HEALTH):
    """A call over a connection of its own, sent whole; returns the connection."""
    s = e.svc.connect(timeout=REPLY_WAIT)
    head = "".join(f"{k}: {v}\r\n" for k, v in (e.auth if path == AUTOFIX else {}).items())
    s.sendall(f"POST {path} HTTP/1.1\r\nHost: localhost\r\n{head}Content-Length: 0\r\n\r\n"
              .encode())
    return s


def read_reply(s):
    buf = b""
    while True:
        reply = parse_reply(buf)
        if reply and len(reply.body) >= int(reply.header("Content-Length") or 0):
            s.close()
            return reply
        chunk = s.recv(65536)
        assert chunk, "the connection closed before a whole reply: %r" % buf
        buf += chunk


def service_connections(e):
    """(state, bytes received and not yet read) of each TCP connection the service holds on its
    port; states as the kernel numbers them (01 established, 08 closed by the client)."""
    return [(fields[3], int(fields[4].split(":")[1], 16)) for fields in tcp_sockets(e.svc.proc.pid)
            if int(fields[1].rsplit(":", 1)[1], 16) == e.svc.port and fields[3] != "0A"]


def all_read(e, count):
    """Whether the service holds count connections and has read everything sent on them."""
    conns = service_connections(e)
    return len(conns) == count and all(unread == 0 for _, unread in conns)


def test_health_report_is_the_one_the_run_wrote(e):
    e.host.write(REPORT, "stale report\n")
    report = b'{"services":[{"name":"zk","ok":true}],"note":"<a&b>"}\n'
    leave_report(e, "-web", report)
    e.kit.answer("qelhealth", out="checked\n", err="ntp drift\n")
    r = post(e, HEALTH, data=b"not read")
    assert (r.status_code, r.content) == (200, report)
    assert r.headers["Content-Type"] == TEXT_PLAIN
    assert tool_args(e) == [["-web"]]


def test_autofix_repairs_then_reports(e):
    leave_report(e, "-autofix", b"after repair\n")
    leave_report(e, "-web", b'{"fixed":1}')
    r = post(e, AUTOFIX)
    assert (r.status_code, r.content) == (200, b'{"fixed":1}')
    assert tool_args(e) == [["-autofix"], ["-web"]]
    assert all(c.env == CHILD_ENV for c in e.kit.calls())


# Failures of the health route; the tool is changed by each row.
@pytest.mark.parametrize("case", ["missing", "not executable", "exit 2", "killed", "no report",
                                  "report a directory"])
def test_health_failures(e, case):
    tool = str(e.host.path(TOOL))
    report = str(e.host.path(REPORT))
    leave_report(e, "-web", b"{}")
    if case == "missing":
        e.host.remove(TOOL)
        want = f"stat {tool}: no such file or directory"
        log = f"QEL Health Binary not found, err: {want}\\n"
    elif case == "not executable":
        os.chmod(tool, 0o644)
        want = ("ErrInternalError", "An internal error occurred",
                f", fork/exec {tool}: permission denied")
        log = f"Getting Health Status failed : ErrInternalError: , fork/exec {tool}: " \
              "permission denied"
    elif case == "exit 2":
        e.kit.answer("qelhealth", err="disk check failed\n", status=2)
        want = ("ErrInternalError", "An internal error occurred",
                "disk check failed\n, exit status 2")
        log = "Getting Health Status failed : ErrInternalError: disk check failed\\n, exit status 2"
    elif case == "killed":
        e.kit.answer("qelhealth", kill="KILL")
        want = ("ErrInternalError", "An internal error occurred", ", signal: killed")
        log = "Getting Health Status failed : ErrInternalError: , signal: killed"
    elif case == "no report":
        (e.state / "report-web").unlink()
        want = f"stat {report}: no such file or directory"
        log = f"QEL Health Status file not found, err: {want}\\n"
    else:
        (e.state / "report-web").unlink()
        os.mkdir(report)
        want = f"read {report}: is a directory"
        log = f"Error reading QEL Health Status file, err: {want}\\n"
    r = post(e, HEALTH)
    assert r.status_code == 500
    assert (plain_error(r) if isinstance(want, str) else error_of(r)) == want
    assert log in errors_logged(e)


def test_autofix_without_a_report_does_not_run_the_report(e):
    e.kit.answer("qelhealth", err="repaired ntp\n")
    r = post(e, AUTOFIX)
    assert r.status_code == 500
    assert plain_error(r) == f"stat {e.host.path(REPORT)}: no such file or directory"
    assert tool_args(e) == [["-autofix"]]
    assert errors_logged(e) == [f"[stat {e.host.path(REPORT)}: no such file or directory]"]


def test_autofix_failures_carry_the_standard_error_of_both_runs(e):
    leave_report(e, "-autofix", b"{}")
    e.kit.answer("qelhealth", err="repaired ntp\n", call=1)
    e.kit.answer("qelhealth", err="report failed\n", status=1, call=2)
    r = post(e, AUTOFIX)
    assert r.status_code == 500
    assert error_of(r)[2] == "repaired ntp\nreport failed\n, exit status 1"
    assert errors_logged(e) == ["Getting Health Status failed : ErrInternalError: "
                                "repaired ntp\\nreport failed\\n, exit status 1"]
    reset(e.kit)
    e.log_start = e.svc.log_path.stat().st_size
    e.kit.answer("qelhealth", err="cannot repair\n", status=4)
    r = post(e, AUTOFIX)
    assert error_of(r)[2] == "cannot repair\n, exit status 4"
    assert tool_args(e) == [["-autofix"]]
    assert errors_logged(e) == [
        "Autofixing QEL Server failed : ErrInternalError: cannot repair\\n, exit status 4"]


def test_calls_at_once_share_runs(e):
    """Thirty calls: the first begins a run, which is held until the service has read the
    others; they wait for the next run, which answers them all."""
    (e.state / "numbered").write_text("")
    (e.state / "hold").write_text("")
    calls = [(send_call(e), 0)]
    wait_for(lambda: len(tool_runs(e)) == 1, "the first run")
    for _ in range(29):
        calls.append((send_call(e), len(tool_runs(e))))
    wait_for(lambda: all_read(e, 30), "the service to read every call")
    (e.state / "hold").unlink()
    replies = [read_reply(s) for s, _ in calls]
    assert [r.status for r in replies] == [200] * 30
    runs = [int(r.body.split()[1]) for r in replies]
    # Each reply is the report of a run that began after its call was sent.
    assert all(run > begun for run, (_, begun) in zip(runs, calls)), runs
    assert runs[0] == 1 and set(runs[1:]) <= {2, 3}, runs
    assert len(tool_runs(e)) <= 3
    assert not (e.state / "overlaps").exists()


def test_calls_whose_clients_left_start_no_run(e):
    (e.state / "numbered").write_text("")
    (e.state / "hold").write_text("")
    first = send_call(e)
    wait_for(lambda: len(tool_runs(e)) == 1, "the first run")
    leaving = [send_call(e) for _ in range(10)]
    wait_for(lambda: all_read(e, 11), "the service to read every call")
    for s in leaving:
        s.close()
    (e.state / "hold").unlink()
    assert read_reply(first).body == b"run 1\n"
    # The service is done with the calls that left (it holds none of their connections), and
    # started no run for them: the next call gets the second run.
    wait_for(lambda: all(state != "08" for state, _ in service_connections(e)),
             "the calls whose clients left to end")
    r = post(e, HEALTH)
    assert (r.status_code, r.content) == (200, b"run 2\n")
    assert tool_runs(e) == [("-web", 1), ("-web", 2)]


def test_repairs_share_runs_of_their_own(e):
    """A repair is two runs of the tool, and its reply the report its own report run wrote.
    Repairs and reports wait for each other's runs, and share only among their own kind."""
    (e.state / "numbered").write_text("")
    (e.state / "hold").write_text("")
    first = send_call(e, AUTOFIX)
    wait_for(lambda: len(tool_runs(e)) == 1, "the first repair")
    later = [send_call(e, path) for path in (HEALTH, AUTOFIX, HEALTH, AUTOFIX)]
    wait_for(lambda: all_read(e, 5), "the service to read every call")
    (e.state / "hold").unlink()
    assert read_reply(first).body == b"run 2\n"
    health_1, repair_1, health_2, repair_2 = [read_reply(s).body for s in later]
    assert health_1 == health_2 and repair_1 == repair_2
    runs = tool_runs(e)
    assert len(runs) == 5 and not (e.state / "overlaps").exists(), runs
    assert runs[:2] == [("-autofix", 1), ("-web", 2)]
    # The later repair: its repair run, and right after it the report run whose report it got.
    at = [option for option, _ in runs].index("-autofix", 1)
    assert runs[at + 1][0] == "-web" and repair_1 == b"run %d\n" % runs[at + 1][1], runs
    # The shared report run is the one left.
    (report_run,) = [n for i, (option, n) in enumerate(runs[2:], 2)
                     if option == "-web" and i != at + 1]
    assert health_1 == b"run %d\n" % report_run


def test_autofix_needs_a_token_or_a_client_certificate(e):
    leave_report(e, "-web", b"{}")
    leave_report(e, "-autofix", b"{}")
    refused = [
        {},
        {"headers": bearer(e.host, "uref")},
        {"headers": {"Authorization": "Bearer " + make_token(e.host, roles="readadmin")}},
        {"cert": e.stranger},
    ]
    for kw in refused:
        r = post(e, AUTOFIX, **({"headers": {}} | kw))
        assert r.status_code == 401, kw
    assert tool_args(e) == []
    for kw in ({"headers": {"Authorization": "Bearer " + make_token(e.host, roles="rootadmin")}},
               {"headers": {}, "cert": e.client}):
        assert post(e, AUTOFIX, **kw).status_code == 200
    assert tool_args(e) == [["-autofix"], ["-web"]] * 2
    # The report route stays open to all.
    assert post(e, HEALTH, headers={}).status_code == 200


K3S_LISTING = ("NAME  STATUS   ROLES                  AGE  VERSION\n"
               "cp1   Ready    control-plane,master   9d   v1.27.4+k3s1\n"
               "cp2   NotReady control-plane,master   9d   v1.27.4+k3s1\n")


@pytest.mark.parametrize("k3s,on_k3s", [
    ("true", True), ('"true"', True), ('"True"', False), ("1", False), ("false", False),
    ("null", False), (None, False),
])
def test_node_count_follows_the_status_file(e, k3s, on_k3s):
    member = "" if k3s is None else f',"k3s":{k3s}'
    e.host.write(STATUS_FILE, '{"qelConfigSuccess":true' + member + "}")
    e.kit.answer("kubectl", out=K3S_LISTING, call=1)
    e.kit.answer("kubectl", out="cp1:Ready=True;cp2:Ready=False;", call=2)
    e.kit.answer("kubectl", out="cp1:Ready=True;cp2:Ready=False;\n", call=3)
    e.kit.answer("docker", out='"mgr1,Ready"\n"wkr1,Down"\n"wkr2,Ready"\n"wkr3,Ready"\n')
    r = post(e, NODES, data=b"not read")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == TEXT_PLAIN
    if on_k3s:
        assert r.content == b'{"nodescount":2,"nodesready":1,"nodesdown":["cp2"]}'
        assert (len(e.kit.calls("kubectl")), e.kit.calls("docker")) == (3, [])
    else:
        assert r.content == b'{"nodescount":4,"nodesready":3,"nodesdown":["wkr1"]}'
        assert e.kit.args("docker") == [["node", "ls", "--format", '"{{.Hostname}},{{.Status}}"']]
        assert e.kit.calls("kubectl") == []
    assert all(c.env == CHILD_ENV for c in e.kit.calls())


@pytest.mark.parametrize("case", ["no file", "not JSON", "array", "null", "docker warning",
                                  "docker fails", "docker missing", "no control-plane"])
def test_node_count_failures_are_503_with_an_empty_body(e, case):
    status = '{"k3s":false}'
    if case == "no file":
        status = None
    elif case == "not JSON":
        status = "k3s=true\n"
    elif case == "array":
        status = '[{"k3s":true}]'
    elif case == "null":
        status = "null"
    elif case == "docker warning":
        e.kit.answer("docker", out='"mgr1,Ready"\n', err="WARNING: engine is old\n")
    elif case == "docker fails":
        e.kit.answer("docker", err="not a swarm manager\n", status=1)
    elif case == "docker missing":
        (e.kit.bin / "docker").unlink()
    else:
        status = '{"k3s":true}'
        e.kit.answer("kubectl", out="NAME STATUS ROLES\nw1 Ready worker\n")
    if status is not None:
        e.host.write(STATUS_FILE, status)
    r = post(e, NODES)
    assert (r.status_code, r.content) == (503, b"")
    errors = errors_logged(e)
    assert errors[-1] == "Sending node status interface as nil", errors
    if case in ("docker warning", "docker fails"):
        assert errors[0].startswith("Unable to get Docker node list: ErrInternalError: "), errors
