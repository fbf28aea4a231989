#!/usr/bin/python3
"""Times N parameter reads (an existence test and a get of one node) through kazoo:
kazoo_read.py HOSTS PKI USER PASSWORD PATH N. Prints the mean seconds per read (connection
set-up excluded)."""
import logging
import sys
import time

from kazoo.client import KazooClient

logging.basicConfig(level=logging.CRITICAL)
hosts, pki, user, password, path, n = sys.argv[1:]
zk = KazooClient(hosts=hosts, use_ssl=True, ca=pki + "/ca.crt", certfile=pki + "/client.crt",
                 keyfile=pki + "/client.key", verify_certs=True,
                 auth_data=[("digest", user + ":" + password)])
zk.start(timeout=15)
for _ in range(50):
    zk.get(path)
start = time.perf_counter()
for _ in range(int(n)):
    zk.exists(path)
    zk.get(path)
print((time.perf_counter() - start) / int(n))
zk.stop()
zk.close()
