"""The certificate check route over certificate material made with openssl."""

import json
import subprocess

import pytest

from tokens import bearer

CERTS = "/api/v1/config/validatecerts"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="module")
def material(tmp_path_factory, pki):
    """A second CA, and a leaf issued by an intermediate CA under the test CA."""
    d = tmp_path_factory.mktemp("material")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "other.key", "-out",
            "other.crt", "-days", "30", "-subj", "/CN=Other CA",
            "-addext", "basicConstraints=critical,CA:TRUE", cwd=d)
    (d / "inter.ext").write_text("basicConstraints=critical,CA:TRUE\n"
                                 "keyUsage=critical,keyCertSign,cRLSign\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "inter.key", "-out", "inter.csr",
            "-subj", "/CN=Intermediate CA", cwd=d)
    openssl("x509", "-req", "-in", "inter.csr", "-CA", str(pki / "ca.crt"), "-CAkey",
            str(pki / "ca.key"), "-CAcreateserial", "-out", "inter.crt", "-days", "30",
            "-extfile", "inter.ext", cwd=d)
    (d / "leaf.ext").write_text("subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key", "-out", "leaf.csr",
            "-subj", "/CN=localhost", cwd=d)
    openssl("x509", "-req", "-in", "leaf.csr", "-CA", "inter.crt", "-CAkey", "inter.key",
            "-CAcreateserial", "-out", "leaf.crt", "-days", "30", "-extfile", "leaf.ext", cwd=d)
    (d / "notpem.crt").write_text("not a certificate\n")
    return d


def test_certificate_check(service, pki, material):
    p, m = pki, material
    missing = str(m / "missing.pem")
    cases = [
        ("a good chain", p / "server.crt", p / "server.key", p / "ca.crt", 200, ""),
        ("a key of another certificate", p / "server.crt", p / "client.key", p / "ca.crt", 200,
         ""),
        ("a second CA", p / "server.crt", p / "server.key", m / "other.crt", 500,
         "x509: certificate signed by unknown authority"),
        ("issued by an intermediate the CA file lacks", m / "leaf.crt", m / "leaf.key",
         p / "ca.crt", 500, "x509: certificate signed by unknown authority"),
        ("a clientAuth-only certificate", p / "client.crt", p / "client.key", p / "ca.crt", 500,
         "x509: certificate specifies an incompatible key usage"),
        ("a CA file holding only a private key", p / "server.crt", p / "server.key",
         p / "ca.key", 500, "failed to parse root certificate. " + str(p / "ca.key")),
        ("a certificate file that is not PEM", m / "notpem.crt", p / "server.key", p / "ca.crt",
         500, "failed to parse certificate PEM"),
        ("everything missing: the certificate first", missing, missing, missing, 500,
         "stat " + missing + ": no such file or directory"),
        ("then the key", p / "server.crt", missing, missing, 500,
         "stat " + missing + ": no such file or directory"),
        ("then the CA file", p / "server.crt", p / "server.key", missing, 500,
         "stat " + missing + ": no such file or directory"),
    ]
    for name, cert, key, ca, status, message in cases:
        body = {"qelservercert": str(cert), "qelserverkey": str(key), "qelcacert": str(ca)}
        r = service.post(CERTS, json=body, headers=bearer(service.host_root))
        assert r.status_code == status, (name, r.text)
        if status == 200:
            assert r.text == ""
        else:
            err = json.loads(r.text)["error"]
            assert (err["code"], err["message"]) == ("ErrInternalError", message), name
    # The request record goes to standard output.
    assert "{%s %s %s}" % (p / "server.crt", p / "server.key", p / "ca.crt") in \
        service.stdout_text()


def test_certificate_check_needs_a_token_and_a_body(service):
    r = service.post(CERTS, json={})
    assert r.status_code == 401
    r = service.post(CERTS, data=b"{", headers=bearer(service.host_root))
    assert r.status_code == 500
    assert json.loads(r.text)["error"]["message"] == "unexpected EOF"
