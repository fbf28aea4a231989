"""Process entry: options, log file, environment, exit statuses and signals."""

import re
import signal
import subprocess

import pytest

from conftest import BINARY

DATE = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


def run(args, host_root=None, timeout=20):
    env = None
    if host_root is not None:
        import os
        env = dict(os.environ, QEL_HOST_ROOT=str(host_root.root))
    return subprocess.run([BINARY] + args, capture_output=True, text=True, timeout=timeout,
                          env=env)


def test_defaults(host_root, start_service):
    svc = start_service(host_root)
    log = svc.log_text()
    assert svc.log_path == host_root.default_log
    assert 'level=debug msg="Waiting for Shutdown signal"' in log


@pytest.mark.parametrize("form", ["-{} {}", "-{}={}", "--{} {}", "--{}={}"])
def test_option_forms(host_root, start_service, tmp_path, form):
    log = tmp_path / "custom.log"
    args = []
    for name, value in [("logpath", log), ("loglvl", "info"), ("overrideKafkaSecure", "no")]:
        args += form.format(name, value).split(" ")
    start_service(host_root, args)
    text = log.read_text()
    assert "Initializing Configuration Service via HTTPs listener" in text
    assert "level=debug" not in text
    assert not host_root.default_log.exists()


def test_empty_log_level_falls_back_to_debug(host_root, start_service):
    svc = start_service(host_root, ["-loglvl="])
    assert 'level=debug msg="Waiting for Shutdown signal"' in svc.log_text()


def test_parsing_stops_at_the_first_non_option(host_root, start_service):
    svc = start_service(host_root, ["rest", "-nosuch", "-loglvl", "info"])
    assert "level=debug" in svc.log_text()


@pytest.mark.parametrize("value", ["0x10", "0o17", "010", "1_000", "-5", "+3"])
def test_integer_options_take_every_base(host_root, start_service, value):
    start_service(host_root, ["-readheadertimeout", value, "-writetimeout=" + value])


@pytest.mark.parametrize("args,complaint", [
    (["-nosuch"], "flag provided but not defined: -nosuch"),
    (["-port"], "flag needs an argument: -port"),
    (["-readheadertimeout", "abc"],
     'invalid value "abc" for flag -readheadertimeout: parse error'),
    (["-writetimeout=1.5"], 'invalid value "1.5" for flag -writetimeout: parse error'),
    (["-writetimeout=99999999999999999999"],
     'invalid value "99999999999999999999" for flag -writetimeout: value out of range'),
    (["-readheadertimeout", "1__0"],
     'invalid value "1__0" for flag -readheadertimeout: parse error'),
    (["---port=1"], "bad flag syntax: ---port=1"),
    (["-=x"], "bad flag syntax: -=x"),
])
def test_malformed_command_lines_exit_2(host_root, args, complaint):
    r = run(args, host_root)
    assert r.returncode == 2
    assert r.stderr.startswith(complaint + "\nUsage of ")
    assert not host_root.default_log.exists()


USAGE_LINES = [
    "  -loglvl string",
    '    \tUsed for setting the log level (default "Debug")',
    "  -logpath string",
    '    \tUsed for setting the log path (default '
    '"/var/opt/velmor/log/qel/qelconfiguration.log")',
    "  -overrideKafkaSecure string",
    '    \tUsed for overriding kaaka secure mode (default "yes")',
    "  -port string",
    '    \tUsed for configuring config server port (default "8105")',
    "  -readheadertimeout int",
    "    \tUsed for configuring http header read timeout (default 2)",
    "  -writetimeout int",
    "    \tUsed for configuring http write timeout (default 600)",
]


@pytest.mark.parametrize("flag", ["-h", "-help", "--help", "--h"])
def test_help_prints_the_usage_and_exits_0(host_root, flag):
    r = run([flag], host_root)
    assert r.returncode == 0
    assert r.stderr.splitlines() == [f"Usage of {BINARY}:"] + USAGE_LINES


@pytest.mark.parametrize("logpath,reason", [
    ("/nonexistent-dir/x/qel.log", "no such file or directory"),
    ("/tmp", "is a directory"),
])
def test_unopenable_log_path_exits_1(host_root, logpath, reason):
    r = run(["-port", "0", "-logpath", logpath], host_root)
    assert r.returncode == 1
    assert re.fullmatch(DATE + f"Error while initializing qlog open {logpath}: {reason}\n",
                        r.stderr), r.stderr


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_ends_the_process_with_0_while_a_connection_is_open(host_root, start_service,
                                                                   sig):
    svc = start_service(host_root)
    conn = svc.connect()
    conn.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")  # a request still coming in
    try:
        assert svc.stop(sig) == 0
    finally:
        conn.close()
