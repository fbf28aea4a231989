"""The configuration status file through the running service: stored as sent, read back whole
or as a summary, never created by the service."""

import os
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import QEL_ETC
from programs import REPLY_WAIT, plain_error
from tokens import bearer

SUMMARY = "/api/v1/config/qelconfigstatus"
DETAILED = "/api/v1/config/qeldetailedconfigstatus"
UPDATE = "/api/v1/config/qelconfigupdate"
FILE = QEL_ETC + "/configurationStatus.json"
JSON_UTF8 = "application/json; charset=UTF-8"


@pytest.fixture(scope="module")
def env(module_service):
    m = module_service("status")
    m.start()
    m.path = m.host.path(FILE)
    return m


@pytest.fixture
def e(env):
    env.auth = bearer(env.host)  # a fresh access token: the module may outlive one
    env.host.remove(FILE)
    return env


def post(e, path, data=None, token=True):
    return e.svc.post(path, data=data, headers=e.auth if token else {},
                      timeout=REPLY_WAIT)


@pytest.mark.parametrize("content,summary", [
    (b"null", b'{"qelConfigSuccess":false,"configType":""}\n'),
    (b'{"QELCONFIGSUCCESS":true,"configtype":"fresh","gatewayAddress":"","qelserver":"q",'
     b'"k3s":true}', b'{"qelConfigSuccess":true,"configType":"fresh","qelserver":"q"}\n'),
    (b' {"qelConfigSuccess":true,"configType":"scale","gatewayAddress":"10.1.1.5",'
     b'"qelserver":"a<b>&c","qelConfigSuccess":false}\n',
     b'{"qelConfigSuccess":false,"configType":"scale","gatewayAddress":"10.1.1.5",'
     b'"qelserver":"a\\u003cb\\u003e\\u0026c"}\n'),
    (b'{"configType":null,"gatewayAddress":null}', b'{"qelConfigSuccess":false,"configType":""}\n'),
])
def test_summary_and_whole_file(e, content, summary):
    e.host.write(FILE, content)
    r = post(e, SUMMARY, token=False)
    assert (r.status_code, r.headers["Content-Type"], r.content) == (200, JSON_UTF8, summary)
    r = post(e, DETAILED)
    assert (r.status_code, r.headers["Content-Type"], r.content) == (200, JSON_UTF8, content)


@pytest.mark.parametrize("content,message", [
    (b"configured", "invalid character 'c' looking for beginning of value"),
    (b"[1, 2]", None),
    (b'{"qelConfigSuccess":"true"}', None),
    (b"{} {}", "invalid character '{' after top-level value"),
    (b"", "unexpected end of JSON input"),
])
def test_summary_of_other_content_fails_but_the_whole_file_is_returned(e, content, message):
    e.host.write(FILE, content)
    r = post(e, SUMMARY)
    assert r.status_code == 500
    text = plain_error(r)
    assert text == message if message else text.startswith("json: cannot unmarshal")
    r = post(e, DETAILED)
    assert (r.status_code, r.content) == (200, content)
    assert "Unable to unmarshal configuration file, err: " in e.svc.log_text()


def test_update_replaces_the_whole_file_keeping_mode_and_owner(e):
    e.host.write(FILE, b'{"qelConfigSuccess":true,"configType":"fresh","k3s":false}')
    os.chmod(e.path, 0o600)
    os.chown(e.path, 1234, 2345)
    r = post(e, UPDATE, b'{"k3s":true}')
    assert (r.status_code, r.content) == (200, b"")
    assert e.path.read_bytes() == b'{"k3s":true}'
    st = os.stat(e.path)
    assert (st.st_mode & 0o7777, st.st_uid, st.st_gid) == (0o600, 1234, 2345)
    assert post(e, SUMMARY).content == b'{"qelConfigSuccess":false,"configType":""}\n'

    # The body is stored unchecked, an empty one empties the file.
    for body in (b"not json \x00\xff", b""):
        assert post(e, UPDATE, body).status_code == 200
        assert e.path.read_bytes() == body
    assert sorted(os.listdir(e.path.parent)) == sorted(
        ["configurationStatus.json", "certs", "cipher.config", "tls.config"])


@pytest.mark.parametrize("content_type", [
    None, "text/plain", "application/json", "application/x-www-form-urlencoded"])
def test_update_stores_the_body_as_sent_whatever_its_content_type(e, content_type):
    # A form-labelled body (what curl --data sends) is read for the form's values too; the file
    # still gets the bytes as sent, nothing decoded.
    e.host.write(FILE, b"{}")
    body = b'{"qelConfigSuccess":true,"configType":"a=b&timeout=1s&c=d+e%21","k3s":"true"}\n'
    headers = dict(e.auth, **({"Content-Type": content_type} if content_type else {}))
    r = e.svc.post(UPDATE, data=body, headers=headers, params={"timeout": "30s"},
                   timeout=REPLY_WAIT)
    assert (r.status_code, r.content) == (200, b""), r.text
    assert e.path.read_bytes() == body
    assert post(e, DETAILED).content == body
    assert post(e, SUMMARY).content == \
        b'{"qelConfigSuccess":true,"configType":"a=b\\u0026timeout=1s\\u0026c=d+e%21"}\n'


def test_no_file_is_never_created(e):
    r = post(e, UPDATE, b'{"qelConfigSuccess":true}')
    assert (r.status_code, plain_error(r)) == (500, f"stat {e.path}: no such file or directory")
    assert not e.path.exists()
    for path in (SUMMARY, DETAILED):
        r = post(e, path)
        assert (r.status_code, plain_error(r)) == (500, f"open {e.path}: no such file or directory")
    assert not e.path.exists()
    assert e.svc.log_text().count("QEL Config file not found, err: ") >= 3


def test_a_directory_in_the_files_place(e):
    e.path.mkdir()
    try:
        for path in (SUMMARY, DETAILED):
            r = post(e, path)
            assert (r.status_code, plain_error(r)) == (500, f"read {e.path}: is a directory")
        assert "Error reading QEL Config file, err: " in e.svc.log_text()
        r = post(e, UPDATE, b"{}")
        assert r.status_code == 500
        assert "Error writing QEL Config file, err: " in e.svc.log_text()
        assert e.path.is_dir() and list(e.path.iterdir()) == []
    finally:
        e.path.rmdir()


def test_tokens(e):
    e.host.write(FILE, b"{}")
    assert post(e, SUMMARY, token=False).status_code == 200
    assert post(e, DETAILED, token=False).status_code == 401
    assert post(e, UPDATE, b"[]", token=False).status_code == 401
    assert e.path.read_bytes() == b"{}"


def test_updates_at_once_are_written_whole(e):
    e.host.write(FILE, b"{}")
    bodies = [('{"n":%d,"pad":"%s"}' % (i, chr(97 + i) * (300 << 10))).encode() for i in range(6)]
    seen = []

    def update(body):
        return post(e, UPDATE, body).status_code

    def read():
        seen.append(post(e, DETAILED).content)

    # Reads go in between the updates, so they meet the file while it is being replaced.
    with ThreadPoolExecutor(max_workers=12) as pool:
        futures = []
        for body in bodies:
            futures.append(pool.submit(update, body))
            futures += [pool.submit(read), pool.submit(read)]
        results = [f.result() for f in futures]
    assert [r for r in results if r is not None] == [200] * len(bodies)
    assert len(seen) == 2 * len(bodies)
    bodies.append(b"{}")
    assert e.path.read_bytes() in bodies
    assert all(s in bodies for s in seen)
    assert sorted(p.name for p in e.path.parent.iterdir() if p.is_file()) == [
        "cipher.config", "configurationStatus.json", "tls.config"]
