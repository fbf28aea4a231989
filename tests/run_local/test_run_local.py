"""scripts/run-local refuses the service options it sets itself, -port and -logpath, in every
spelling the service reads, before it installs, builds or starts anything: the programs it would
run first (apt-get and dpkg-query through scripts/setup, cmake, ninja, java, mvn) are recording
stand-ins here, and none of them is called."""

import os
import subprocess
from pathlib import Path

import pytest

from standin import StandIn

SOURCE = Path(os.environ.get("QEL_SOURCE_DIR", Path(__file__).resolve().parents[2]))
SCRIPT = str(SOURCE / "scripts/run-local")
HEAVY = ("apt-get", "dpkg-query", "cmake", "ninja", "java", "mvn", "sudo")


@pytest.fixture
def kit(tmp_path):
    kit = StandIn(tmp_path / "standin")
    for name in HEAVY:
        kit.install(name)
    return kit


def run(kit, args, port="8105"):
    env = dict(kit.env(), PORT=port)
    return subprocess.run([SCRIPT, *args], capture_output=True, text=True, env=env, timeout=30,
                          stdin=subprocess.DEVNULL)


def calls(kit):
    return {name: kit.args(name) for name in HEAVY if kit.args(name)}


@pytest.mark.parametrize("args,says", [
    (["-port", "8409"], "PORT=8409 scripts/run-local"),
    (["--port", "8409"], "PORT=8409 scripts/run-local"),
    (["-port=8409"], "PORT=8409 scripts/run-local"),
    (["--port=8409"], "PORT=8409 scripts/run-local"),
    (["-loglvl", "info", "-port", "8409"], "PORT=8409 scripts/run-local"),
    (["-port"], "PORT=8106 scripts/run-local"),
    (["-logpath", "/tmp/x.log"], "(-logpath is not taken)"),
    (["--logpath=/tmp/x.log"], "(-logpath is not taken)"),
])
def test_its_own_options_are_refused_before_anything_runs(kit, args, says):
    r = run(kit, args)
    assert r.returncode == 2, r.stderr
    assert says in r.stderr
    assert calls(kit) == {}


# Control: where the service would not read an option, neither does the script; the next check
# (the port) then ends it, still before anything runs.
@pytest.mark.parametrize("args", [["-loglvl", "-port"], ["extra", "-port", "8409"],
                                  ["--", "-port", "8409"]])
def test_what_the_service_does_not_read_as_an_option_passes(kit, args):
    r = run(kit, args, port="none")
    assert r.returncode == 2, r.stderr
    assert "PORT must be a port number, not 'none'" in r.stderr
    assert "-port" not in r.stderr
    assert calls(kit) == {}
