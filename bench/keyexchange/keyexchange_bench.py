#!/usr/bin/python3
"""A whole key exchange between two local services against the same work done by the usual
tools, in interleaved rounds.

    /usr/bin/python3 bench/keyexchange/keyexchange_bench.py [ROUNDS=5] [EXCHANGES=20]

The service side: a scale server registers with a main server ("getservercertsfromqel" asked
over one keep-alive connection): it reads its public key, dials the main server over a new TLS
connection with its client certificate, the main server wraps the product key under the key
(RSA-OAEP, SHA-256) and writes the copy as a new node of a real TLS ZooKeeper, and the scale
server runs its configuration script (a one-line shell script here) with the UUID it got back.

The reference: the same OAEP wrap by `openssl pkeyutl` (a new process each), the same node write
(a new node with the same data and digest ACL) through kazoo on a connection kept open, and an
HTTPS round trip with a client certificate by curl (a new process and TLS connection each) to
the main server. Figures are microseconds per exchange or step; the ratio is reference / service (above
1: the service is faster than the tools doing the same steps one by one). Loopback only; every
process is stopped by its id and the temporary tree removed.
"""
import base64
import http.client
import os
import signal
import ssl
import subprocess
import sys
import time
import uuid
from pathlib import Path

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from kazoo.security import make_digest_acl

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import common  # noqa: E402
from zookeeper import ZooKeeper  # noqa: E402

harness = common.harness
ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
EXCHANGES = int(sys.argv[2]) if len(sys.argv) > 2 else 20
ZK_USER, ZK_PASSWORD = "qeluser", "Bb5level"
CONFIG_NODE = "/kandorwell/qel/config"
BENCH_NODE = "/kandorwell/qel/bench"
REGISTER = "/api/v1/config/getservercertsfromqel"
OAEP = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(),
                    label=None)
BINARY = os.environ.get("QEL_BINARY", str(common.SOURCE / "build/config/qelconfiguration"))


def ms_per(n, fn):
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - start) / n * 1000


def main():
    tree = common.Tree()
    zk_server = None
    zk = None
    try:
        pki = tree.pki
        zk_server = ZooKeeper(tree.dir / "zk", pki)
        zk_uri = zk_server.uri
        zk = zk_server.client(ZK_USER, ZK_PASSWORD)
        acl = [make_digest_acl(ZK_USER, ZK_PASSWORD, all=True)]
        digest = f"user={ZK_USER}\npassword={ZK_PASSWORD}\n"

        # The main server: a key pair and the product key wrapped under it in "qelkey".
        main_root = tree.root
        main_root.write(harness.QEL_ETC + "/zkdigest.config", digest)
        pair = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        main_root.write(harness.CERTS + "/eprivatekey.pem", pair.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
            serialization.NoEncryption()))
        main_root.write(harness.CERTS + "/epublickey.pem", pair.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.PKCS1))
        zk.ensure_path(CONFIG_NODE, acl=acl)
        zk.create(CONFIG_NODE + "/qelkey", pair.public_key().encrypt(os.urandom(32), OAEP),
                  acl=acl)
        zk.ensure_path(BENCH_NODE, acl=acl)
        main = harness.Service(BINARY, main_root,
            ["-loglvl", "error"], {"ZK_URI": zk_uri}, tree.dir / "main")
        main.wait_ready()
        tree.procs.append(main)

        # The scale server: trusts the test CA as its system anchors, dials the main server's
        # port, and has a configuration script that does nothing.
        scale_root = harness.make_host_root(tree.dir / "scale", pki)
        scale_root.write("etc/ssl/certs/ca-certificates.crt", (pki / "ca.crt").read_text())
        scale_root.write("opt/velmor/qel/bin/scale_config.sh", "#!/bin/sh\nexit 0\n")
        os.chmod(scale_root.path("opt/velmor/qel/bin/scale_config.sh"), 0o755)
        scale = harness.Service(BINARY, scale_root,
            ["-loglvl", "error"], {"QEL_KEYEXCHANGE_PORT": str(main.port)},
            tree.dir / "scale-run")
        scale.wait_ready()
        tree.procs.append(scale)

        sys.path.insert(0, str(common.SOURCE / "tests" / "blackbox"))
        from tokens import make_token
        headers = {"Authorization": "Bearer " + make_token(scale_root, lifetime=24 * 3600),
                   "Content-Type": "application/json"}
        body = ('{"zk_uri": "%s", "qelserver": "localhost"}' % zk_uri).encode()
        ctx = ssl.create_default_context(cafile=str(pki / "ca.crt"))
        conn = http.client.HTTPSConnection("localhost", scale.port, context=ctx)

        def exchange():
            conn.request("POST", REGISTER, body=body, headers=headers)
            reply = conn.getresponse()
            text = reply.read()
            if reply.status != 200:
                raise SystemExit(f"exchange failed: {reply.status} {text!r}")

        exchange()  # the scale server's key pair is made once, here

        # The reference steps, on the same key, data and servers.
        spki = tree.dir / "public.pem"
        spki.write_bytes(pair.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
        (tree.dir / "key.bin").write_bytes(os.urandom(32))
        wrapped = pair.public_key().encrypt(os.urandom(32), OAEP)
        wrap_cmd = ["openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", str(spki), "-in",
                    str(tree.dir / "key.bin"), "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt",
                    "rsa_oaep_md:sha256", "-pkeyopt", "rsa_mgf1_md:sha256"]
        curl_cmd = ["curl", "-sf", "-o", "/dev/null", "--cacert", str(pki / "ca.crt"), "--cert",
                    str(pki / "server.crt"), "--key", str(pki / "server.key"),
                    f"https://localhost:{main.port}/"]

        def wrap():
            subprocess.run(wrap_cmd, check=True, stdout=subprocess.DEVNULL)

        def write():
            zk.create(f"{BENCH_NODE}/{uuid.uuid4()}", wrapped, acl=acl)

        def round_trip():
            subprocess.run(curl_cmd, check=True)

        figures = common.rounds(ROUNDS, {
            "exchange": lambda: ms_per(EXCHANGES, exchange),
            "openssl": lambda: ms_per(EXCHANGES, wrap),
            "kazoo": lambda: ms_per(EXCHANGES, write),
            "curl": lambda: ms_per(EXCHANGES, round_trip),
        })
        conn.close()
        reference = [a + b + c for a, b, c in
                     zip(figures["openssl"], figures["kazoo"], figures["curl"])]
        print(f"{EXCHANGES} exchanges per round, {ROUNDS} rounds")
        for name in ("exchange", "openssl", "kazoo", "curl"):
            print(common.figures_line(f"{name}, µs per step", [v * 1000 for v in figures[name]],
                                      "µs"))
        print(common.figures_line("openssl + kazoo + curl, µs", [v * 1000 for v in reference],
                                  "µs"))
        print(common.ratio_line("key exchange, (openssl + kazoo + curl) / service", reference,
                                figures["exchange"]))
    finally:
        if zk is not None:
            zk.stop()
            zk.close()
        if zk_server is not None:
            zk_server.stop()
        for p in tree.procs:
            p.stop(signal.SIGTERM)
        tree.procs.clear()
        tree.close()


if __name__ == "__main__":
    main()
