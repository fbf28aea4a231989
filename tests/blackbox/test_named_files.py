"""Files that a request names (CA files, certificates, keys), read by the running service: a pipe
that nobody writes, a device that never ends, a directory and a file past 1 MiB each fail at once
with an error naming the path, on every route that reads such a file, and a configuration that
met one holds nothing up."""

import json
import os
import threading

import pytest

from conftest import QEL_ETC, peak_resident
from programs import error_of
from servers import Listener
from tokens import bearer

API = "/api/v1/config/"
MIB = 1 << 20
# A guard, not a measure: a read that blocks would hold the request far past it.
WAIT = 30


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("named")
    fifo = d / "fifo.pem"
    os.mkfifo(fifo)
    (d / "dir.pem").mkdir()
    (d / "big.pem").write_bytes(b"A" * (2 * MIB))
    return {
        "a pipe nobody writes": (str(fifo), f"read {fifo}: not a regular file"),
        "a device that never ends": ("/dev/zero", "read /dev/zero: not a regular file"),
        "a directory": (str(d / "dir.pem"), f"read {d / 'dir.pem'}: is a directory"),
        "a file of 2 MiB": (str(d / "big.pem"), f"read {d / 'big.pem'}: file too large"),
    }


@pytest.fixture(scope="module")
def svc(service):
    service.host_root.write(QEL_ETC + "/zkdigest.config", "user=qeluser\npassword=pw\n",
                            mode=0o600)
    # Closes every connection at once: a request that gets past its reads fails quickly.
    service.silent = Listener(hold=False)
    yield service
    service.silent.close()


def routes(pki, silent):
    """(route, good body, the fields that name files it reads)."""
    tls = {"qelcacert": str(pki / "ca.crt"), "qelservercert": str(pki / "server.crt"),
           "qelserverkey": str(pki / "server.key")}
    return [
        ("validatecerts", dict(tls), ("qelservercert", "qelcacert")),
        ("configureqel", dict(tls), tuple(tls)),
        ("validatedependency", dict(tls, zk_uri=silent), tuple(tls)),
        ("updatedbcreds", {"db_user": "u", "db_pass": "p", "db_uri": silent, "zkUri": silent,
                           "db_secure": "yes", "db_client_ca": str(pki / "ca.crt"),
                           "db_client_cert": str(pki / "client.crt"),
                           "db_client_key": str(pki / "client.key")},
         ("db_client_ca", "db_client_cert", "db_client_key")),
        ("validateldapcreds", {"ldap_host": silent, "ldap_admin_dn": "cn=a", "ldap_pass": "p",
                               "qelcacert": str(pki / "ca.crt")}, ("qelcacert",)),
        ("ldapattribute", {"ldap_host": silent, "context": "dc=x",
                           "qelcacert": str(pki / "ca.crt")}, ("qelcacert",)),
    ]


def post(svc, route, body):
    return svc.post(API + route, data=json.dumps(body), headers=bearer(svc.host_root),
                    timeout=WAIT)


def test_every_named_file_is_read_bounded(svc, pki, files):
    peak = peak_resident(svc.proc.pid)
    for route, good, fields in routes(pki, svc.silent.address):
        for field in fields:
            for kind, (path, failure) in files.items():
                r = post(svc, route, dict(good, **{field: path}))
                assert r.status_code >= 400, (route, field, kind, r.text)
                assert failure in r.text, (route, field, kind, r.text)
    # The key of the certificate check is only looked up, never read: it answers as before.
    for kind, (path, _) in files.items():
        r = post(svc, "validatecerts", dict(routes(pki, "")[0][1], qelserverkey=path))
        assert (r.status_code, r.text) == (200, ""), kind
    # Not one of the files was read whole (/dev/zero once took 525 MB).
    assert peak_resident(svc.proc.pid) - peak < 64 * MIB

    # Control: the real files pass their reads, and the requests go on to their next step.
    for route, good, _ in routes(pki, svc.silent.address):
        r = post(svc, route, good)
        for _, failure in files.values():
            assert failure.split(":")[-1] not in r.text, (route, r.text)
    r = post(svc, "validatecerts", routes(pki, "")[0][1])
    assert (r.status_code, r.text) == (200, "")


def test_a_configuration_naming_a_pipe_holds_no_lock(svc, pki, files):
    fifo, failure = files["a pipe nobody writes"]
    tls = routes(pki, "")[0][1]
    replies = {}

    def configure():
        replies["hostile"] = post(svc, "configureqel", dict(tls, qelcacert=fifo))

    first = threading.Thread(target=configure)
    first.start()
    # A second configuration and a read-back, which wait for the same lock, are answered.
    replies["second"] = post(svc, "configureqel", dict(tls, qelservercert=fifo))
    replies["readback"] = post(svc, "getqelconfiguration", {"zk_uri": ""})
    first.join(WAIT)
    assert not first.is_alive()
    assert replies["hostile"].status_code == 500
    assert error_of(replies["hostile"])[1] == failure
    assert error_of(replies["second"])[1] == failure
    assert replies["readback"].status_code in (200, 500), replies["readback"].text
