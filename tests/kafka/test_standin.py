"""The broker stand-in against the Kafka client's own admin call (create_topic_probe): the
client's connection opens, the topic creation reaches the stand-in whole, and the client fails
the request as a whole on the reply it cannot read, so that a test of the service's topic
creation sees that failure and not a refusal of the topic."""

import json
import os
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PROBE = os.environ["CREATE_TOPIC_PROBE"]


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout


@pytest.fixture(scope="module")
def standin(tmp_path_factory):
    d = str(tmp_path_factory.mktemp("standin"))
    port = run(os.path.join(HERE, "broker.sh"), "start", d).split()[0]
    yield d, f"127.0.0.1:{port}"
    run(os.path.join(HERE, "broker.sh"), "stop", d)


def test_creation_reply_fails_the_request(standin):
    d, address = standin
    out = subprocess.run([PROBE, f"{address},{address}", "garbled", "2"], capture_output=True,
                         text=True, timeout=30)
    assert out.returncode == 1
    assert "request failed:" in out.stderr and "parse" in out.stderr, out.stderr
    with open(os.path.join(d, "requests.jsonl")) as f:
        records = [json.loads(line) for line in f]
    (create,) = [r for r in records if r.get("api") == "CreateTopics"]
    assert create["validate_only"] is False
    assert create["topics"] == [{"name": "garbled", "partitions": 1, "replication_factor": 2,
                                 "assignments": [], "configs": []}]
