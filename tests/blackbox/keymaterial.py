"""Key material for black-box tests, made and checked with tools that share none of the
service's code (python3-cryptography, openssl).

    key = write_key_pair(host_root)            # eprivatekey.pem / epublickey.pem, PKCS #1
    wrapped = key.public_key().encrypt(qel_key, OAEP)
    blob = seal(qel_key, b"password")           # a stored credential: ciphertext, tag, nonce
    unwrap_with_openssl(private_pem, wrapped, scratch_dir) == qel_key
"""

import os
import subprocess

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from conftest import CERTS

OAEP = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(),
                    label=None)


def write_key_pair(host):
    """A new RSA key pair in the host's key-pair directory, as PKCS #1 PEM files."""
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    host.write(CERTS + "/eprivatekey.pem", key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
        serialization.NoEncryption()))
    host.write(CERTS + "/epublickey.pem", key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.PKCS1))
    return key


def seal(key, plaintext):
    nonce = os.urandom(12)
    return AESGCM(key).encrypt(nonce, plaintext, None) + nonce


def open_blob(key, blob):
    return AESGCM(key).decrypt(blob[-12:], blob[:-12], None)


def unwrap_with_openssl(private_pem, wrapped, scratch):
    (scratch / "wrapped.bin").write_bytes(wrapped)
    return subprocess.run(
        ["openssl", "pkeyutl", "-decrypt", "-inkey", str(private_pem), "-in", "wrapped.bin",
         "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256",
         "-pkeyopt", "rsa_mgf1_md:sha256"], cwd=scratch, check=True, capture_output=True).stdout
