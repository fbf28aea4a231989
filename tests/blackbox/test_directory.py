"""The route that reads the configuration-server attribute of a directory context, against
slapd."""

import json
import time

from servers import ldap_stall, slapd  # noqa: F401
from tokens import bearer

ATTRIBUTE = "/api/v1/config/ldapattribute"


def test_attribute_of_a_context(service, slapd):  # noqa: F811
    cases = [
        ("a context without the attribute", "ou=newservers", 200, '{"ConfigServers":[]}'),
        ("a context with it: the stored text unchanged", "ou=oldservers", 200,
         '{"ConfigServers":["10.0.0.2:8343"]}'),
        ("a server entry", "cn=rdx1,ou=servers", 200, '{"ConfigServers":["10.0.0.3:9000"]}'),
        ("a context of another class", "l=site", 200, '{"ConfigServers":[]}'),
    ]
    for name, rdn, status, body in cases:
        r = service.post(ATTRIBUTE, headers=bearer(service.host_root),
                         json={"ldap_host": slapd.address, "qelcacert": slapd.ca,
                               "context": rdn + "," + slapd.SUFFIX})
        assert (r.status_code, r.text) == (status, body), name
        assert r.headers["Content-Type"] == "text/plain; charset=utf-8", name


def test_failures_of_the_attribute_route(service, slapd):  # noqa: F811
    hidden = {"ldap_host": slapd.address, "qelcacert": slapd.ca,
              "context": "ou=hidden," + slapd.SUFFIX}
    # An anonymous search the directory refuses.
    r = service.post(ATTRIBUTE, headers=bearer(service.host_root), json=hidden)
    assert r.status_code == 500
    err = json.loads(r.text)["error"]
    assert err["code"] == "ErrInternalError"
    assert err["message"].startswith('LDAP Result Code 32 "No such object"')
    # A body that is not JSON.
    r = service.post(ATTRIBUTE, headers=bearer(service.host_root), data=b"{")
    assert r.status_code == 500
    err = json.loads(r.text)["error"]
    assert (err["code"], err["detail"]) == ("ErrInternalError",
                                            "Error while decoding the request, unexpected EOF")
    # A CA file that did not issue the directory's certificate.
    other = dict(hidden, context="ou=oldservers," + slapd.SUFFIX,
                 qelcacert=str(service.host_root.pki / "client.crt"))
    r = service.post(ATTRIBUTE, headers=bearer(service.host_root), json=other)
    assert r.status_code == 500
    assert "tls: failed to verify certificate" in json.loads(r.text)["error"]["message"]
    # No token: the frame answers and no directory is asked.
    assert service.post(ATTRIBUTE, json=hidden).status_code == 401


def test_a_directory_that_never_answers_the_search(host_root, start_service, pki):
    svc = start_service(host_root, env={"QEL_DIRECTORY_TIMEOUT_MS": "400"})
    silent = ldap_stall(pki, "silent")
    try:
        start = time.monotonic()
        r = svc.post(ATTRIBUTE, headers=bearer(host_root), timeout=30,
                     json={"ldap_host": silent.address, "qelcacert": str(pki / "ca.crt"),
                           "context": "ou=servers,dc=example,dc=org"})
        took = time.monotonic() - start
        assert r.status_code == 500, r.text
        assert json.loads(r.text)["error"]["message"] == \
            'LDAP Result Code 200 "Network Error": ldap: search: no answer within 400ms'
        assert 0.4 <= took < 10, took
    finally:
        silent.stop()
