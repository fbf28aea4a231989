#!/usr/bin/python3
"""Independent RSA-OAEP and AES-GCM with python3-cryptography: oracle.py CMD ARGS...

Bytes cross as hex. A blob is ciphertext, the 16-byte tag and the 12-byte nonce.
  wrap PUBLIC_PEM KEY_HEX       RSA-OAEP (SHA-256, MGF1-SHA-256, no label) under a PKCS #1 key
  unwrap PRIVATE_PEM WRAP_HEX   the inverse, with a PKCS #1 private key
  seal KEY_HEX PLAIN_HEX        an AES-GCM blob
  open KEY_HEX BLOB_HEX         the plaintext of a blob
  pair DIR                      a new key pair as eprivatekey.pem and epublickey.pem (PKCS #1)
  modulus PEM                   the modulus of a private or public key, as upper-case hex
"""
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

OAEP = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(),
                    label=None)


def load(path):
    data = open(path, "rb").read()
    if b"PRIVATE" in data:
        return serialization.load_pem_private_key(data, password=None)
    return serialization.load_pem_public_key(data)


def main():
    cmd, *args = sys.argv[1:]
    if cmd == "wrap":
        out = load(args[0]).encrypt(bytes.fromhex(args[1]), OAEP)
    elif cmd == "unwrap":
        out = load(args[0]).decrypt(bytes.fromhex(args[1]), OAEP)
    elif cmd == "seal":
        nonce = os.urandom(12)
        out = AESGCM(bytes.fromhex(args[0])).encrypt(nonce, bytes.fromhex(args[1]), None) + nonce
    elif cmd == "open":
        blob = bytes.fromhex(args[1])
        out = AESGCM(bytes.fromhex(args[0])).decrypt(blob[-12:], blob[:-12], None)
    elif cmd == "pair":
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        with open(os.path.join(args[0], "eprivatekey.pem"), "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM,
                                      serialization.PrivateFormat.TraditionalOpenSSL,
                                      serialization.NoEncryption()))
        with open(os.path.join(args[0], "epublickey.pem"), "wb") as f:
            f.write(key.public_key().public_bytes(serialization.Encoding.PEM,
                                                  serialization.PublicFormat.PKCS1))
        return
    elif cmd == "modulus":
        key = load(args[0])
        numbers = key.public_key().public_numbers() if hasattr(key, "public_key") else \
            key.public_numbers()
        print(format(numbers.n, "X"))
        return
    else:
        raise SystemExit("unknown command " + cmd)
    print(out.hex())


if __name__ == "__main__":
    main()
