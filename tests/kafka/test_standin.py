"""The broker stand-in against the Kafka client's own admin call (create_topic_probe)."""

import json
import os
import shutil
import subprocess
import tempfile

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PROBE = os.environ["CREATE_TOPIC_PROBE"]


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout


class StandIn:
    def __init__(self, base, name, brokers, *extra):
        self.dir = os.path.join(base, name)
        ports = run(os.path.join(HERE, "broker.sh"), "start", self.dir, "--brokers", str(brokers),
                    *extra).split()
        self.bootstrap = ",".join(f"127.0.0.1:{p}" for p in ports)

    def stop(self):
        run(os.path.join(HERE, "broker.sh"), "stop", self.dir)

    def records(self):
        try:
            with open(os.path.join(self.dir, "requests.jsonl")) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def creates(self):
        return [r for r in self.records() if r.get("api") == "CreateTopics"]


@pytest.fixture(scope="module")
def env():
    with tempfile.TemporaryDirectory() as base:
        pki, other = os.path.join(base, "pki"), os.path.join(base, "other")
        run(os.path.join(HERE, "..", "fixtures", "pki.sh"), pki)
        os.mkdir(other)
        # A self-signed certificate that neither side trusts serves as the foreign CA and client.
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", f"{other}/client.key", "-out", f"{other}/client.crt",
            "-subj", "/CN=other", "-days", "2")
        shutil.copy(f"{other}/client.crt", f"{other}/ca.crt")
        plain = StandIn(base, "plain", 3)
        tls = StandIn(base, "tls", 2, "--tls", "--ca", f"{pki}/ca.crt",
                      "--cert", f"{pki}/server.crt", "--key", f"{pki}/server.key")
        try:
            yield {"plain": plain, "tls": tls, "pki": pki, "other": other}
        finally:
            plain.stop()
            tls.stop()


def probe(bootstrap, topic, rf, *tls):
    return subprocess.run([PROBE, bootstrap, topic, str(rf), *tls], capture_output=True,
                          text=True, timeout=30)


def test_create_is_recorded_at_the_controller(env):
    s = env["plain"]
    out = probe(s.bootstrap, "created", 3)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split()[:2] == ["created", "0"]
    (req,) = [r for r in s.creates() if r["topics"][0]["name"] == "created"]
    assert req["broker"] == 1
    assert req["validate_only"] is False
    assert req["topics"] == [{"name": "created", "partitions": 1, "replication_factor": 3,
                              "assignments": [], "configs": []}]
    assert {r["broker"] for r in s.records() if r["event"] == "connect"} <= {1, 2, 3}


@pytest.mark.parametrize("topic,rf,refusal,code", [
    ("twice", 3, None, "36"),
    ("toowide", 4, None, "38"),
    ("scripted", 1, [40, "retention.ms is not a number"], "40"),
])
def test_refusals_reach_the_client(env, topic, rf, refusal, code):
    s = env["plain"]
    if refusal:
        with open(os.path.join(s.dir, "refusals.json"), "w") as f:
            json.dump({topic: refusal}, f)
    if topic == "twice":
        assert probe(s.bootstrap, topic, rf).stdout.split()[1] == "0"
    out = probe(s.bootstrap, topic, rf)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split()[:2] == [topic, code]
    if refusal:
        assert refusal[1] in out.stdout


@pytest.mark.parametrize("ca,cert,ok", [
    ("pki", "pki", True),     # the stand-in's CA and a client certificate it trusts
    ("other", "pki", False),  # the client does not trust the stand-in's certificate
    ("pki", "other", False),  # the stand-in refuses a client certificate of another CA
])
def test_tls_requires_trust_both_ways(env, ca, cert, ok):
    s = env["tls"]
    before = len(s.records())
    c, k = env[cert] + "/client.crt", env[cert] + "/client.key"
    out = probe(s.bootstrap, f"tls-{ca}-{cert}", 2, env[ca] + "/ca.crt", c, k)
    assert (out.returncode == 0) == ok, out.stderr
    if ok:
        assert out.stdout.split()[1] == "0"
    else:
        assert any(r["event"] == "tls_error" for r in s.records()[before:])
