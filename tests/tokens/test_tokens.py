"""Tokens of the key store checked against independent implementations: PyJWT and openssl."""
import base64
import hashlib
import hmac
import json
import os
import re
import subprocess
import time

import jwt
import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

TOOL = os.environ["QJWT_TOKEN_TOOL"]
SOURCE = os.environ["QEL_SOURCE_DIR"]


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    subprocess.run(["bash", os.path.join(SOURCE, "tests/fixtures/pki.sh"), str(d)], check=True)
    # pki.sh writes PKCS #8 keys; keep a PKCS #1 copy too.
    subprocess.run(["openssl", "rsa", "-traditional", "-in", d / "server.key",
                    "-out", d / "server-pkcs1.key"], check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-in", d / "server.crt", "-pubkey", "-noout",
                    "-out", d / "server.pub"], check=True)
    cert = x509.load_pem_x509_certificate((d / "server.crt").read_bytes())
    return {
        "dir": d,
        "cert": str(d / "server.crt"),
        "key": str(d / "server.key"),
        "key1": str(d / "server-pkcs1.key"),
        "pub": cert.public_key(),
        "pub_pem": (d / "server.pub").read_bytes(),
        "priv": serialization.load_pem_private_key((d / "server.key").read_bytes(), None),
        "other": serialization.load_pem_private_key((d / "client.key").read_bytes(), None),
    }


def issue(pki, claims, lifetime=60, key="key"):
    out = subprocess.run([TOOL, "issue", pki["cert"], pki[key], json.dumps(claims), str(lifetime)],
                         check=True, capture_output=True, text=True)
    return out.stdout.strip()


def validate(pki, token):
    out = subprocess.run([TOOL, "validate", pki["cert"], pki["key"], token],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


@pytest.mark.parametrize("key", ["key", "key1"])
def test_issued_tokens_verify_with_pyjwt(pki, key):
    before = int(time.time())
    token = issue(pki, {"sub": "alice", "roles": "executeadmin", "type": "uauth", "iss": "x",
                        "note": "a<b>&c"}, 120, key)
    header, claims_seg, _ = token.split(".")
    assert unb64(header) == b'{"alg":"RS256","typ":"JWT"}'
    raw_claims = unb64(claims_seg).decode()
    assert '"note":"a\\u003cb\\u003e\\u0026c"' in raw_claims
    assert list(json.loads(raw_claims)) == sorted(json.loads(raw_claims))

    claims = jwt.decode(token, pki["pub"], algorithms=["RS256"])
    assert claims["iss"] == "qel"
    assert claims["sub"] == "alice" and claims["note"] == "a<b>&c"
    assert isinstance(claims["iat"], int) and isinstance(claims["exp"], int)
    assert claims["exp"] - claims["iat"] == 120
    assert before <= claims["iat"] <= int(time.time())


def test_issued_tokens_verify_with_openssl(pki, tmp_path):
    token = issue(pki, {"sub": "bob"})
    signed, sig = token.rsplit(".", 1)
    (tmp_path / "input").write_bytes(signed.encode())
    (tmp_path / "sig").write_bytes(unb64(sig))
    out = subprocess.run(["openssl", "dgst", "-sha256", "-verify", pki["dir"] / "server.pub",
                          "-signature", tmp_path / "sig", tmp_path / "input"],
                         capture_output=True, text=True)
    assert out.returncode == 0 and out.stdout.strip() == "Verified OK", out.stdout + out.stderr


def test_openssl_signed_token_is_accepted(pki, tmp_path):
    signed = b64(b'{"alg":"RS256","typ":"JWT"}') + "." + b64(b'{"sub":"carol","n":3}')
    (tmp_path / "input").write_bytes(signed.encode())
    sig = subprocess.run(["openssl", "dgst", "-sha256", "-sign", pki["key"], tmp_path / "input"],
                         check=True, capture_output=True).stdout
    got = validate(pki, signed + "." + b64(sig))
    assert got == {"claims": {"sub": "carol", "n": 3.0}, "expired": False, "error": None}


FAILED = "ErrTokenInvalidOrExpired: ValidateToken failed, "
KEYFUNC = FAILED + "token is unverifiable: error while executing keyfunc: unexpected signing method: "


def hs256(pki, claims):
    signed = b64(b'{"alg":"HS256","typ":"JWT"}') + "." + b64(json.dumps(claims).encode())
    mac = hmac.new(pki["pub_pem"], signed.encode(), hashlib.sha256).digest()
    return signed + "." + b64(mac)


def test_pyjwt_tokens_are_judged_by_method_signature_and_time(pki):
    now = int(time.time())
    ec_key = ec.generate_private_key(ec.SECP256R1())
    cases = [
        ("RS256", jwt.encode({"sub": "a"}, pki["priv"], "RS256"), None),
        ("RS384", jwt.encode({"sub": "a", "exp": now + 60}, pki["priv"], "RS384"), None),
        ("RS512", jwt.encode({"sub": "a", "nbf": now - 5}, pki["priv"], "RS512"), None),
        ("PS256", jwt.encode({"sub": "a"}, pki["priv"], "PS256"), KEYFUNC + "PS256"),
        ("ES256", jwt.encode({"sub": "a"}, ec_key, "ES256"), KEYFUNC + "ES256"),
        ("none", jwt.encode({"sub": "a"}, None, "none"), KEYFUNC + "none"),
        ("HS256 with the public key", hs256(pki, {"sub": "a"}), KEYFUNC + "HS256"),
        ("another key", jwt.encode({"sub": "a"}, pki["other"], "RS256"),
         FAILED + "token signature is invalid: crypto/rsa: verification error"),
        ("not yet valid", jwt.encode({"sub": "a", "nbf": now + 3600}, pki["priv"], "RS256"),
         FAILED + "token has invalid claims: token is not valid yet"),
    ]
    for name, token, error in cases:
        got = validate(pki, token)
        assert got["error"] == error, name
        assert got["expired"] is False, name
        assert (got["claims"] is None) == (error is not None), name


def test_expired_pyjwt_token_yields_its_claims_and_the_flag(pki):
    now = int(time.time())
    for claims in ({"sub": "a", "exp": now - 1}, {"sub": "a", "exp": now - 1, "nbf": now + 60}):
        got = validate(pki, jwt.encode(claims, pki["priv"], "RS256"))
        assert got["error"] is None
        assert got["expired"] is True
        assert got["claims"]["sub"] == "a"
    # Issued with a lifetime of 0: expired at once.
    got = validate(pki, issue(pki, {"sub": "z"}, 0))
    assert got["expired"] is True and got["claims"]["iss"] == "qel"


def test_key_of_another_pair_loads_but_its_tokens_fail(pki):
    token = issue(pki, {"sub": "a"}, 60, "key")
    assert validate(pki, token)["error"] is None
    mismatched = subprocess.run([TOOL, "issue", pki["cert"], str(pki["dir"] / "client.key"),
                                 "{}", "60"], check=True, capture_output=True, text=True)
    got = validate(pki, mismatched.stdout.strip())
    assert got["error"] == FAILED + "token signature is invalid: crypto/rsa: verification error"
    with pytest.raises(jwt.InvalidSignatureError):
        jwt.decode(mismatched.stdout.strip(), pki["pub"], algorithms=["RS256"])


def test_encrypted_key_fails_without_prompting(pki, tmp_path):
    enc = tmp_path / "enc.key"
    subprocess.run(["openssl", "rsa", "-aes128", "-passout", "pass:secret", "-in", pki["key"],
                    "-out", enc], check=True, capture_output=True)
    out = subprocess.run([TOOL, "issue", pki["cert"], str(enc), "{}", "60"], stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=10)
    assert out.returncode == 1
    assert out.stderr.startswith(
        "ErrConfigReadFailed: Error while parsing the private key information from file " + str(enc))


def test_access_command_gives_a_login_access_token(pki):
    out = subprocess.run([TOOL, "access", pki["cert"], pki["key"], "cn=admin,dc=local"],
                         check=True, capture_output=True, text=True)
    claims = jwt.decode(out.stdout.strip(), pki["pub"], algorithms=["RS256"])
    jti = claims.pop("jti")
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", jti)
    assert claims["exp"] - claims.pop("iat") == 120
    claims.pop("exp")
    assert claims == {"iss": "qel", "type": "uauth", "uid": "", "sub": "cn=admin,dc=local",
                      "roles": "executeadmin"}
