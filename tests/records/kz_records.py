#!/usr/bin/python3
"""Independent look at the store with kazoo: kz_records.py HOSTS PKI USER PASSWORD CMD [ARGS...]

Node data crosses as hex so any bytes survive. Commands print JSON on stdout:
  dump PATH...              {PATH: {"hex", "version", "czxid", "acl"} or {"missing": true}}
  children PATH             [names, sorted]
  children PATH PATH...     {PATH: [names, sorted], ...}
  put PERMS PATH HEX...     for each pair: creates the node (digest ACL with PERMS) or sets its data
  rmr PATH                  deletes the node and everything below it, if it exists
  digest                    the expected ACL id for USER/PASSWORD
"""
import json
import logging
import sys

from kazoo.client import KazooClient
from kazoo.exceptions import NoNodeError, NotEmptyError
from kazoo.security import ACL, Id, make_digest_acl_credential

logging.basicConfig(level=logging.CRITICAL)


def main():
    hosts, pki, user, password, cmd, *args = sys.argv[1:]
    if cmd == "digest":
        print(json.dumps(make_digest_acl_credential(user, password)))
        return
    zk = KazooClient(hosts=hosts, use_ssl=True, ca=pki + "/ca.crt", certfile=pki + "/client.crt",
                     keyfile=pki + "/client.key", verify_certs=True,
                     auth_data=[("digest", user + ":" + password)])
    zk.start(timeout=15)
    try:
        if cmd == "dump":
            out = {}
            for path in args:
                try:
                    data, stat = zk.get(path)
                    acls, _ = zk.get_acls(path)
                    out[path] = {"hex": data.hex(), "version": stat.version, "czxid": stat.czxid,
                                 "acl": [[a.perms, a.id.scheme, a.id.id] for a in acls]}
                except NoNodeError:
                    out[path] = {"missing": True}
        elif cmd == "children":
            out = {path: sorted(zk.get_children(path)) for path in args}
            if len(args) == 1:
                out = out[args[0]]
        elif cmd == "put":
            acl = ACL(int(args[0]), Id("digest", make_digest_acl_credential(user, password)))
            for path, hexdata in zip(args[1::2], args[2::2]):
                data = bytes.fromhex(hexdata)
                if zk.exists(path):
                    zk.set(path, data)
                else:
                    zk.create(path, data, acl=[acl])
            out = {}
        elif cmd == "rmr":
            if zk.exists(args[0]):
                try:
                    zk.delete(args[0])
                except NotEmptyError:
                    zk.delete(args[0], recursive=True)
            out = {}
        else:
            raise SystemExit("unknown command " + cmd)
        print(json.dumps(out))
    finally:
        zk.stop()
        zk.close()


if __name__ == "__main__":
    main()
