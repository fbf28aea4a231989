"""The prefix-path routes and the path test: the prefix-path script is the recording stand-in run
by the real /usr/bin/sh, the media-volume lists are written to a real TLS ZooKeeper and read back
with kazoo, and a cluster host's resources, pools and volumes come from the command-file stand-in
(FUSE) through the service's real command-file code."""

import json
import os
from concurrent.futures import ThreadPoolExecutor

import pytest

from cmdfiles import CmdFiles
from conftest import QEL_ETC
from servers import ZK_PASSWORD, ZK_USER, zookeeper  # noqa: F401
from standin import StandIn
from tokens import bearer

COPY = "/api/v1/config/updateprefixpath"
REGISTER = "/api/v1/config/updateprefixpathinzk"
EXISTS = "/api/v1/config/doespathexist"
SCRIPT = "opt/velmor/qel/bin/cp2prefixpath.sh"
PATHS_NODE = "/kandorwell/qel/config/mediavolume/mediavolpath"
SERVERS_NODE = "/kandorwell/qel/config/mediavolume/servername"
SERVER_CONF = "etc/opt/velmor/Quillhaven/conf/yxt.conf"
CLUSTER_MANAGE = "/admin/Velmor/Cluster/ClusterManage.cmd"
CLUSTER_CONFIG = "/admin/Velmor/Cluster/ClusterConfig.cmd"
STORAGE = "/_admin/Manage_VRK/manage.cmd"
SERVER = "SRV1"
MTAB = ("rootfs / rootfs rw 0 0\n"
        "vol1 /mnt/vrk/vol1 vrkvol rw 0 0\n"
        "vol10 /mnt/vrk/vol10 vrkvol rw 0 0\n"
        "vol2 /mnt/vrk/vol2/ vrkvol rw 0 0\n")


class Host:
    """The service with its host tree, the script stand-in and the command-file stand-in."""

    def __init__(self, svc, root, kit, files, scratch):
        self.svc, self.root, self.kit, self.files, self.scratch = svc, root, kit, files, scratch

    def post(self, route, body):
        data = body if isinstance(body, (str, bytes)) else json.dumps(body)
        return self.svc.post(route, data=data, headers=bearer(self.root), timeout=60)

    def script_calls(self):
        return self.kit.calls("cp2prefixpath.sh")


@pytest.fixture(scope="module")
def host(module_service, zookeeper):  # noqa: F811
    m = module_service("prefix")
    m.host.write(QEL_ETC + "/zkdigest.config", f"user={ZK_USER}\npassword={ZK_PASSWORD}\n")
    m.host.write("etc/mtab", MTAB)
    # The stand-ins first on the PATH the service inherits, whose tools the script uses.
    kit = StandIn(m.base / "standin")
    script = kit.install_at(m.host.path(SCRIPT))
    # Not executable: the script can only run through the shell.
    os.chmod(script, 0o644)
    files = CmdFiles(m.host.root, m.base / "cmdstate")
    try:
        m.start(env=dict(kit.env(), ZK_URI=zookeeper.uri))
        scratch = m.base / "paths"
        (scratch / "pp").mkdir(parents=True)
        yield Host(m.svc, m.host, kit, files, scratch)
    finally:
        m.stop()
        files.stop()


def error_of(r):
    err = json.loads(r.text)["error"]
    return err["code"], err["message"], err["detail"]


def media_lists(zk):
    return zk.get(PATHS_NODE)[0].decode(), zk.get(SERVERS_NODE)[0].decode()


def register(host, zk, path):
    """Registers path; returns the status and the entries the registration appended."""
    before = media_lists(zk) if zk.exists(PATHS_NODE) else ("", "")
    r = host.post(REGISTER, {"prefixpath": path, "iscluster": True})
    after = media_lists(zk)
    assert after[0].startswith(before[0]) and after[1].startswith(before[1])
    return r.status_code, (after[0][len(before[0]):], after[1][len(before[1]):])


# -- updateprefixpath


def test_copy_runs_the_script_through_the_shell(host):
    pp = str(host.scratch / "pp")
    cases = [
        ("a final slash goes, a missing isscale is false", {"prefixpath": pp + "/"}, [pp, "false"]),
        ("only one slash goes", {"prefixpath": pp + "//", "isscale": True}, [pp + "/", "true"]),
        ("the root stays", {"prefixpath": "/", "isscale": False, "iscluster": True}, ["/", "false"]),
    ]
    for name, body, args in cases:
        before = len(host.script_calls())
        r = host.post(COPY, body)
        assert (r.status_code, r.text) == (200, ""), name
        calls = host.script_calls()[before:]
        assert [c.args for c in calls] == [args], name
        assert calls[0].path == str(host.root.path(SCRIPT)), name


def test_copy_failures(host):
    missing = str(host.scratch / "missing")
    fails = host.scratch / "fails"
    fails.mkdir()
    host.kit.answer("cp2prefixpath.sh", err="cp: cannot create /x: No space left\n", status=3,
                    args="*/fails *")
    odd = host.scratch / "line\nbreak"
    odd.mkdir()
    invalid = ("ErrInvalidInput", "Input data is invalid")
    cases = [
        ("a missing path", {"prefixpath": missing + "/"}, 500,
         ("ErrInternalError", "stat " + missing + "/: no such file or directory", ""), False),
        # The path is an argument of its own of the script: one line, no option.
        ("a path holding NUL", {"prefixpath": str(host.scratch) + "\u0000/pp"}, 400,
         invalid + ("Invalid prefixpath: the value holds NUL",), False),
        ("a path holding a line break, though it exists", {"prefixpath": str(odd)}, 400,
         invalid + ("Invalid prefixpath: the value holds a line break",), False),
        ("a path the script would take for an option", {"prefixpath": "--help"}, 400,
         invalid + ('Invalid prefixpath: the value begins with "-"',), False),
        ("the script fails", {"prefixpath": str(fails)}, 500,
         ("ErrInternalError", "An internal error occurred",
          "cp: cannot create /x: No space left\n, exit status 3"), True),
    ]
    for name, body, status, error, ran in cases:
        before = len(host.script_calls())
        r = host.post(COPY, body)
        assert r.status_code == status, name
        assert error_of(r) == error, name
        assert len(host.script_calls()) - before == (1 if ran else 0), name
    log = host.svc.log_text()
    assert "Provided path not valid - path: " + missing + "/ iscluster: false, err: stat" in log
    assert "Error while copying config file to prefix path" in log


# -- updateprefixpathinzk


def test_register_on_a_standalone_host(host, zookeeper):  # noqa: F811
    host.files.clear()
    host.root.write(SERVER_CONF, "port=389\nserver-name\nserver-name=" + SERVER + "\n")
    cases = [
        ("the root needs no name", "/", ",/", ","),
        ("two slashes are the root", "//", ",/", ","),
        ("the name from the directory-server file", "/srv/data/", ",/srv/data", "," + SERVER),
    ]
    for name, path, paths, servers in cases:
        assert register(host, zookeeper, path) == (200, (paths, servers)), name
    host.root.remove(SERVER_CONF)
    assert register(host, zookeeper, "/srv/other") == (200, (",/srv/other", ","))


def test_appends_keep_the_lists_aligned(host, zookeeper):  # noqa: F811
    host.files.clear()
    host.root.write(SERVER_CONF, "server-name=" + SERVER + "\n")
    paths = ["/srv/many/%d" % i for i in range(12)]
    with ThreadPoolExecutor(6) as pool:
        statuses = list(pool.map(
            lambda p: host.post(REGISTER, {"prefixpath": p}).status_code, paths))
    assert statuses == [200] * len(paths)
    stored_paths, stored_servers = (t.split(",") for t in media_lists(zookeeper))
    assert stored_paths[0] == "" and stored_servers[0] == ""
    assert len(stored_paths) == len(stored_servers)
    pairs = dict(zip(stored_paths, stored_servers))
    assert {p: pairs.get(p) for p in paths} == {p: SERVER for p in paths}


def cluster_reply(kind, resources):
    body = "".join("<resourceInfo>%s</resourceInfo>" % "".join(
        "<%s>%s</%s>" % (k, v, k) for k, v in r.items()) for r in resources)
    return ("<hlmReply><%s><listClusterResources>%s<result value=\"0\"><description/></result>"
            "</listClusterResources></%s></hlmReply>" % (kind, body, kind))


def set_cluster(files, pools):
    """A cluster whose running resources on this server are R1, R2, ... in order, resource k in
    pool P<k> with the volumes pools[k-1]."""
    files.clear()
    names = ["R%d" % (k + 1) for k in range(len(pools))]
    files.reply(CLUSTER_MANAGE, cluster_reply("clusterManage", [
        {"name": n, "resourceType": "pool", "state": "Running", "location": SERVER}
        for n in names]))
    files.reply(CLUSTER_CONFIG, cluster_reply("clusterConfig", [
        {"name": n, "resourceType": "pool", "distinguishedName": "cn=%s_CN,o=cluster" % n,
         "poolName": "P" + n[1:]} for n in names]))
    for k, volumes in enumerate(pools, 1):
        files.reply(STORAGE, "<vrkReply><pool><getPoolInfo><volumeInfo>%s</volumeInfo>"
                    "</getPoolInfo></pool></vrkReply>" % "".join(
                        "<volumeName>%s</volumeName>" % v for v in volumes),
                    when="<poolName>P%d</poolName>" % k)


def test_register_on_a_cluster_node(host, zookeeper):  # noqa: F811
    if not host.files.ready:
        pytest.skip(host.files.reason)
    host.root.write(SERVER_CONF, "server-name=" + SERVER + "\n")
    cases = [
        ("the later of two matching resources wins", [["vol1"], ["vol2", "vol1"]],
         "/mnt/vrk/vol1/data/", ",/mnt/vrk/vol1/data", ",R2_CN"),
        ("vol1 does not hold a path in vol10", [["vol10"], ["vol1"]],
         "/mnt/vrk/vol10/x", ",/mnt/vrk/vol10/x", ",R1_CN"),
        ("the mount point itself", [["vol10", "vol1"]], "/mnt/vrk/vol1", ",/mnt/vrk/vol1",
         ",R1_CN"),
        ("a mount point ending in a slash", [["vol2"]], "/mnt/vrk/vol2/y", ",/mnt/vrk/vol2/y",
         ",R1_CN"),
        ("no volume holds it", [["vol1"], ["vol10"]], "/mnt/vrk/vol100", ",/mnt/vrk/vol100", ","),
        ("a failing lookup keeps what was found", [["vol1"], ["nosuchvol", "vol1"]],
         "/mnt/vrk/vol1/z", ",/mnt/vrk/vol1/z", ",R1_CN"),
    ]
    for name, pools, path, paths, servers in cases:
        set_cluster(host.files, pools)
        assert register(host, zookeeper, path) == (200, (paths, servers)), name
    log = host.svc.log_text()
    assert "Getting server name for server as a cluster res" in log
    assert 'Error while getting the server name   \\"nosuchvol\\" is not a valid VRK volume' in log
    # The root is recorded without asking any command file.
    set_cluster(host.files, [["vol1"]])
    assert register(host, zookeeper, "/") == (200, (",/", ","))
    assert list(host.files.state.rglob("*.log")) == []


def test_register_with_a_cluster_service_answering_nonsense(host, zookeeper):  # noqa: F811
    if not host.files.ready:
        pytest.skip(host.files.reason)
    host.root.write(SERVER_CONF, "server-name=" + SERVER + "\n")
    for name, manage in [("not XML", "nonsense <<<"), ("an error element", "<error>busy</error>"),
                         ("empty", "")]:
        set_cluster(host.files, [["vol1"]])
        host.files.reply(CLUSTER_MANAGE, manage)
        assert register(host, zookeeper, "/mnt/vrk/vol1/n") == \
            (200, (",/mnt/vrk/vol1/n", ",")), name
    set_cluster(host.files, [["vol1"]])
    host.files.reply(CLUSTER_CONFIG, "<hlmReply><clusterConfig><listClusterResources>")
    host.files.reply(STORAGE, "&&& nothing")
    assert register(host, zookeeper, "/mnt/vrk/vol1/m") == (200, (",/mnt/vrk/vol1/m", ","))
    assert "No cluster resources found to register" in host.svc.log_text()


# -- every body route


def test_bodies_that_do_not_decode(host):
    cases = [
        ("not JSON", "prefixpath=/srv", "invalid character 'p' looking for beginning of value"),
        ("empty", "", "EOF"),
        ("cut off", '{"prefixpath": "/sr', "unexpected EOF"),
        ("a number for a path", {"prefixpath": 5, "isPath": 5}, "json: cannot unmarshal number"),
        ("a text for a flag", {"isscale": "yes", "iscluster": "yes"},
         "json: cannot unmarshal string"),
    ]
    for route in (COPY, REGISTER, EXISTS):
        for name, body, cause in cases:
            if route == EXISTS and "flag" in name:
                continue
            before = len(host.script_calls())
            r = host.post(route, body)
            assert r.status_code == 500, (route, name)
            code, message, detail = error_of(r)
            assert (code, message) == ("ErrInternalError", "An internal error occurred"), name
            assert detail.startswith("Error while decoding the request, " + cause), (name, detail)
            assert len(host.script_calls()) == before


# -- doespathexist


def test_path_exists(host):
    s = str(host.scratch)
    (host.scratch / "file").write_text("x")
    cases = [
        ("a directory", s, 200, None),
        ("a file", s + "/file", 200, None),
        ("a missing path", s + "/missing", 500, "stat " + s + "/missing: no such file or directory"),
        ("empty", "", 500, "stat : no such file or directory"),
        ("below a file", s + "/file/x", 500, "stat " + s + "/file/x: not a directory"),
        ("NUL after an existing path", s + "\u0000x", 500, "stat " + s + "\x00x: invalid argument"),
        ("a line break", s + "\n", 500, "stat " + s + "\n: no such file or directory"),
    ]
    for name, path, status, message in cases:
        r = host.post(EXISTS, {"isPath": path})
        assert r.status_code == status, name
        if message is None:
            assert r.text == "", name
        else:
            assert error_of(r) == ("ErrInternalError", message, ""), name
    assert "DoesPathExist - " + s + "/missing, err: stat " in host.svc.log_text()


# -- interface routes through the frame (their content inside a namespace: tests/netns)


def test_interface_routes_answer_plain_bodies(host):
    r = host.post("/api/v1/config/getlocalip", "")
    assert r.status_code == 200
    assert ("Content-Type" in r.headers) == (r.text != "")
    r = host.post("/api/v1/config/ips", "")
    assert r.status_code == 200 and r.text.endswith("\n")
    entries = json.loads(r.text)
    assert entries is None or all(e["device"] == "0" and not e["ipaddress"].startswith("127")
                                  for e in entries)
