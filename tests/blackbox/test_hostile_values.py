"""Hostile request values through the running service, route by route: a value that would reach
the service's environment, a program's argument list, a file the service writes or a number
conversion is refused before the route changes anything. The programs are recording stand-ins
(nothing they record means nothing ran), the environment is read back through a token-free
route that starts a program, and database addresses point at a local listener that counts the
connections it is offered."""

import json

import pytest

from conftest import QEL_ETC
from programs import REPLY_WAIT, error_of, reset
from servers import Listener
from tokens import bearer

BIN = "opt/velmor/qel/bin/"
IDENTITY = QEL_ETC + "/kafka/kafka-logs/meta.properties"
STATUS = "checkservicestatus"  # token-free, starts systemctl

# What the service's environment holds at start; every refused request must leave it so.
START_ENV = {"ZK_URI": "zk-start:2281", "DB_URI": "db-start:3306", "DB_USER": "user-start",
             "DB_PASS": "pass-start"}

# Values that can never travel as one line of at most 4,096 bytes.
NOT_ONE_LINE = {
    "nul": "a\x00b",
    "cr": "a\rb",
    "lf": "a\nb",
    "lf-alone": "\n",
    "crlf-at-end": "10.0.0.1\r\n",
    "4097-bytes": "a" * 4097,
    "megabyte": "a" * 1_000_000,
}
# A value a program would take for one of its options.
OPTIONS = {"dash": "-x", "help": "--help"}
# Control characters other than NUL, CR and LF.
OTHER_CONTROLS = {"tab": "a\tb", "escape": "\x1b[2J", "delete": "a\x7fb", "c1-next-line": "a\x85b"}


@pytest.fixture(scope="module")
def env(module_service, pki):
    m = module_service("hostile", record=tuple(START_ENV), tools=("sh",))
    m.start(env=START_ENV)
    m.listener = Listener(hold=False)
    m.client = (str(pki / "client.crt"), str(pki / "client.key"))
    yield m
    m.listener.close()


@pytest.fixture
def e(env):
    env.auth = bearer(env.host)  # a fresh access token: the module may outlive one
    reset(env.kit)
    env.kit.install("systemctl")
    env.kit.answer("systemctl", out="active\n")
    env.kit.install("java")
    for script in ("dependency_config.sh", "scale_config.sh", "subnet.sh", "cp2prefixpath.sh",
                   "qel_ext_service.sh"):
        env.kit.install_at(env.host.path(BIN + script))
    env.host.remove(QEL_ETC + "/kafka")
    env.host.path(IDENTITY).parent.mkdir(parents=True)
    env.listener.accepted = 0
    return env


def post(e, path, body, **kw):
    kw.setdefault("headers", e.auth)
    data = body if isinstance(body, bytes) else json.dumps(body)
    return e.svc.post("/api/v1/config/" + path, data=data, timeout=REPLY_WAIT, **kw)


def assert_refused(r, key):
    assert r.status_code == 400, r.text[:300]
    code, _, detail = error_of(r)
    assert code == "ErrInvalidInput"
    assert detail.startswith(f"Invalid {key}: the value "), detail


def child_env(e):
    """The four variables as the next program the service starts receives them, through the
    token-free status route; the service must still be able to start one."""
    before = len(e.kit.calls("systemctl"))
    r = post(e, STATUS, {"service": "pyx-qel-auth.service"}, headers={})
    assert (r.status_code, r.content) == (200, b""), r.text[:300]
    calls = e.kit.calls("systemctl")
    assert len(calls) == before + 1
    return calls[-1].env


# ---- values that reach the environment

# route, the key whose value becomes an environment variable, the rest of a body that gets that
# far, and whether the route needs a verified client certificate instead of a token.
ENV_ROUTES = [
    ("configureqel", "zk_uri", {}, False),
    ("configureqel", "db_uri", {}, False),
    ("configureqel", "db_user", {}, False),
    ("configureqel", "db_pass", {}, False),
    ("getqelconfiguration", "zk_uri", {}, False),
    ("registerscalewithqel", "zk_uri", {"key": "", "configured": False}, True),
    ("initializekeysanddb", "zk_uri", {}, False),
    ("setdatascaleconfig", "zkUri", {"server_uri": "s1", "health": "ok"}, False),
    ("updatedbcreds", "zkUri", {"db_user": "u", "db_pass": "p", "db_uri": "127.0.0.1:1"}, False),
]


@pytest.mark.parametrize("route,key,rest,cert", ENV_ROUTES,
                         ids=[f"{r[0]}-{r[1]}" for r in ENV_ROUTES])
def test_environment_values_that_are_not_one_line_are_refused(e, route, key, rest, cert):
    kw = {"headers": {}, "cert": e.client} if cert else {}
    for name, value in NOT_ONE_LINE.items():
        r = post(e, route, dict(rest, **{key: value}), **kw)
        assert_refused(r, key)
        # Later program starts, of token-free routes too, work and see what was there before.
        assert child_env(e) == START_ENV, name
    assert e.listener.accepted == 0


def test_the_longest_value_reaches_the_environment(e):
    # The control case: 4,096 bytes are taken, and the status route's program sees them.
    longest = "z" * 4096
    r = post(e, "getqelconfiguration", {"zk_uri": longest})
    assert r.status_code == 500  # no store credential: no read succeeds, nothing is dialled
    assert child_env(e) == dict(START_ENV, ZK_URI=longest)
    post(e, "getqelconfiguration", {"zk_uri": START_ENV["ZK_URI"]})
    assert child_env(e) == START_ENV


# ---- values that reach a program's argument list or a file

# route, a body with one hostile value in the place of "V", the rules it is held to: "line" (one
# line of at most 4,096 bytes), "plain" (that, and no leading "-"), "printable" (no control
# character at all).
ARGUMENT_ROUTES = [
    ("configdependency", {"dependency_type": "os", "is_secure": "V"}, "is_secure", "plain"),
    ("configdependency", {"dependency_type": "kafka", "is_secure": "no", "port": "V"}, "port",
     "plain"),
    ("configdependency", {"dependency_type": "kafka", "zk_uri": "V"}, "zk_uri", "plain"),
    ("configdependency", {"dependency_type": "database", "password": "V"}, "password", "line"),
    ("configdependency", {"dependency_type": "firewall", "config_type": "V"}, "config_type",
     "plain"),
    ("updatescaleconfig", {"qelserver": "V"}, "qelserver", "line"),
    ("updatescaleconfig", {"zkUri": "V"}, "zkUri", "line"),
    ("updatescaleconfig", {"gw_ext": "V"}, "gw_ext", "line"),
    ("updatescaleconfig", {"gw_server": "V"}, "gw_server", "line"),
    ("updatescaleconfig", {"data_ext": "V"}, "data_ext", "line"),
    ("updatescaleconfig", {"data_server": "V"}, "data_server", "line"),
    ("rundockersubnetscript", {"ScriptName": "subnet.sh", "DockerSubnet": "V"}, "DockerSubnet",
     "plain"),
    ("updateprefixpath", {"prefixpath": "V", "isscale": True}, "prefixpath", "plain"),
    ("enablek3s", ["V"], "element 1", "plain"),
    ("enablek3s", ["10.0.0.1", "V"], "element 2", "plain"),
    ("preparefork3sha", {"Brokerid": "V", "Clusterid": "c1"}, "Brokerid", "printable"),
    ("preparefork3sha", {"Brokerid": "1", "Clusterid": "V"}, "Clusterid", "printable"),
]


def with_value(body, value):
    if isinstance(body, list):
        return [value if v == "V" else v for v in body]
    return {k: value if v == "V" else v for k, v in body.items()}


def refused_values(rule):
    values = dict(NOT_ONE_LINE)
    if rule in ("plain", "printable"):
        values.update(OPTIONS if rule == "plain" else OTHER_CONTROLS)
    return values


@pytest.mark.parametrize("route,body,key,rule", ARGUMENT_ROUTES,
                         ids=[f"{r[0]}-{r[2]}" for r in ARGUMENT_ROUTES])
def test_argument_and_file_values_are_refused_and_nothing_runs(e, route, body, key, rule):
    for name, value in refused_values(rule).items():
        r = post(e, route, with_value(body, value))
        assert_refused(r, key)
    assert e.kit.calls() == []
    assert not e.host.path(IDENTITY).exists()


def test_values_the_rules_allow_reach_the_programs(e):
    # The control cases: the recorder sees each run, so an empty record above means nothing ran.
    prefix = e.host.path("data/prefix")
    prefix.mkdir(parents=True, exist_ok=True)
    allowed = [
        ("configdependency", {"dependency_type": "database", "password": "-p4ss\tword"},
         "dependency_config.sh", ["-type", "database", "-pwd", "-p4ss\tword"]),
        ("updatescaleconfig", {"gw_ext": "-x", "data_ext": "d" * 4096},
         "scale_config.sh", ["-type", "config", "-zk_uri", "", "-qel_server", "",
                             "-gw_external", "-x", "-gw_server", "", "-data_external", "d" * 4096,
                             "-data_server", ""]),
        ("rundockersubnetscript", {"ScriptName": "subnet.sh", "DockerSubnet": "10.9.0.0/16"},
         "subnet.sh", ["10.9.0.0/16"]),
        ("updateprefixpath", {"prefixpath": str(prefix) + "/", "isscale": True},
         "cp2prefixpath.sh", [str(prefix), "true"]),
        ("enablek3s", ["10.0.0.1", "k3s-2"], "qel_ext_service.sh",
         ["enableha", "10.0.0.1", "k3s-2"]),
    ]
    for route, body, program, args in allowed:
        r = post(e, route, body)
        assert (r.status_code, r.content) == (200, b""), (route, r.text[:300])
        assert e.kit.args(program)[-1:] == [args], route
    r = post(e, "preparefork3sha", {"Brokerid": "7", "Clusterid": "Mk3OEYBSD34fcwNTJENDM2Qk"})
    assert r.status_code == 200
    assert e.host.path(IDENTITY).read_text() == \
        "cluster.id=Mk3OEYBSD34fcwNTJENDM2Qk\nversion=0\nbroker.id=7\n"


# Bodies of the wrong JSON types, numbers past every integer range included: answered with an
# error document, nothing run, the environment as it was.
WRONG_TYPES = [
    ("configureqel", {"zk_uri": 5}),
    ("configureqel", {"db_pass": ["p"]}),
    ("getqelconfiguration", {"zk_uri": {"a": 1}}),
    ("getqelconfiguration", b'{"zk_uri": 1e400}'),
    ("initializekeysanddb", {"zk_uri": True}),
    ("setdatascaleconfig", {"zkUri": 123456789012345678901234567890}),
    ("updatedbcreds", {"zkUri": None, "db_user": 1}),
    ("configdependency", {"dependency_type": "os", "is_secure": 1}),
    ("configdependency", b'{"dependency_type": "kafka", "port": 99999999999999999999999}'),
    ("updatescaleconfig", {"gw_ext": ["a", "b"]}),
    ("rundockersubnetscript", {"ScriptName": "subnet.sh", "DockerSubnet": 10}),
    ("updateprefixpath", b'{"prefixpath": "/", "isscale": 99999999999999999999999}'),
    ("updateprefixpath", {"prefixpath": "/", "isscale": "true"}),
    ("enablek3s", [1, 2]),
    ("enablek3s", {"0": "a"}),
    ("preparefork3sha", {"Brokerid": 18446744073709551616, "Clusterid": "c"}),
    ("preparefork3sha", b'["Brokerid"]'),
]


@pytest.mark.parametrize("route,body", WRONG_TYPES, ids=[r[0] for r in WRONG_TYPES])
def test_wrong_json_types_change_nothing(e, route, body):
    r = post(e, route, body)
    assert r.status_code in (400, 500), r.text[:300]
    assert set(r.json()["error"]) == {"code", "message", "detail"}
    assert not e.host.path(IDENTITY).exists()
    assert [c.name for c in e.kit.calls()] == []
    assert child_env(e) == START_ENV


# ---- numbers of database addresses

def test_database_ports_and_timeouts_out_of_range_dial_nothing(e):
    p = e.listener.port
    not_a_port = "not a port number from 1 to 65535"
    timeout = "not a number of seconds from 0 to 2147483647"
    cases = [
        # MySQL family: host and port. P + 65536 is P to a driver that wraps; a port past 2^64
        # became the default port 3306.
        (f"127.0.0.1:{p + 65536}", f'invalid database address port "{p + 65536}": {not_a_port}'),
        (f"127.0.0.1:{2**64 + p}", f'invalid database address port "{2**64 + p}": {not_a_port}'),
        ("127.0.0.1:18446744073709551616",
         f'invalid database address port "18446744073709551616": {not_a_port}'),
        ("127.0.0.1:0", f'invalid database address port "0": {not_a_port}'),
        # MS SQL Server: the port item, and the time-outs the connection builder used to throw on.
        (f"server=127.0.0.1;port={p + 65536}",
         f'invalid database address item "port": {not_a_port}'),
        ("server=127.0.0.1;port=18446744073709551616",
         f'invalid database address item "port": {not_a_port}'),
        (f"server=127.0.0.1;port={p};connection timeout=99999999999999999999",
         f'invalid database address item "connection timeout": {timeout}'),
        (f"server=127.0.0.1;port={p};dial timeout=2147483648",
         f'invalid database address item "dial timeout": {timeout}'),
        (f"server=127.0.0.1;port={p};connection timeout=-1",
         f'invalid database address item "connection timeout": {timeout}'),
    ]
    for uri, why in cases:
        r = post(e, "updatedbcreds", {"db_user": "u", "db_pass": "p", "db_uri": uri,
                                      "zkUri": "127.0.0.1:1"})
        assert r.status_code == 400, (uri, r.text[:300])
        assert error_of(r) == ("ErrInputError", "An error occurred while reading the input request",
                               "Validating new credentials failed., " + why), uri
        assert e.listener.accepted == 0, uri
    assert child_env(e) == START_ENV

    # The control cases: the same addresses in range reach the listener.
    for uri in (f"127.0.0.1:{p}", f"server=127.0.0.1;port={p};connection timeout=5"):
        before = e.listener.accepted
        r = post(e, "updatedbcreds", {"db_user": "u", "db_pass": "p", "db_uri": uri,
                                      "zkUri": "127.0.0.1:1"})
        assert r.status_code == 400
        assert error_of(r)[0] == "ErrInputError"
        assert e.listener.accepted > before, uri


def test_store_and_broker_ports_out_of_range_dial_nothing(host_root, start_service, pki):
    # The store and broker clients were handed 127.0.0.1:(P + 65536) and dialled P.
    host_root.write(QEL_ETC + "/zkdigest.config", "user=qeluser\npassword=digest-pw\n", mode=0o600)
    svc = start_service(host_root)
    listener = Listener(hold=False)
    p = listener.port
    files = {"qelcacert": str(pki / "ca.crt"), "qelservercert": str(pki / "server.crt"),
             "qelserverkey": str(pki / "server.key")}

    def check(route, body):
        return svc.post("/api/v1/config/" + route, data=json.dumps(dict(files, **body)),
                        headers=bearer(host_root), timeout=REPLY_WAIT)

    try:
        for port in (p + 65536, 2**64 + p):
            r = check("validatedependency", {"zk_uri": f"127.0.0.1:{port}"})
            assert r.status_code == 500
            assert error_of(r)[1] == "zk: could not connect to a server"
            assert f"dial tcp 127.0.0.1:{port}: invalid port" in svc.log_text()
            r = check("configureqel", {"kafka_uri": f"127.0.0.1:{port}", "kafka_secure_mode": "no"})
            assert r.status_code == 500
            assert error_of(r)[1] == (f'invalid broker address "127.0.0.1:{port}": not a port '
                                      'number from 1 to 65535')
        assert listener.accepted == 0
        # The control cases: in range, both reach the listener.
        check("validatedependency", {"zk_uri": f"127.0.0.1:{p}"})
        zk = listener.accepted
        assert zk > 0
        check("configureqel", {"kafka_uri": f"127.0.0.1:{p}", "kafka_secure_mode": "no"})
        assert listener.accepted > zk
    finally:
        listener.close()
