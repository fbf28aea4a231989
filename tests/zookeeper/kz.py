#!/usr/bin/python3
"""Independent check of the store with kazoo: kz.py HOSTS PKI USER PASSWORD CMD [ARGS...]

Commands print JSON on stdout:
  get PATH            {"data": <text, latin-1>, "version": N} or {"missing": true}
  acl PATH            [[perms, scheme, id], ...]
  children PATH       [names, sorted]
  set PATH DATA       {"version": N}
  delete PATH         {}
  create PATH DATA    {}   (with the same digest ACL)
  dump PATH...        {PATH: {"data", "version", "acl"} or {"missing": true}, ...}
  digest              the expected ACL id for USER/PASSWORD
"""
import json
import logging
import sys

from kazoo.client import KazooClient
from kazoo.exceptions import NoNodeError
from kazoo.security import make_digest_acl, make_digest_acl_credential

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
        if cmd == "get":
            try:
                data, stat = zk.get(args[0])
                out = {"data": data.decode("latin-1"), "version": stat.version}
            except NoNodeError:
                out = {"missing": True}
        elif cmd == "dump":
            out = {}
            for path in args:
                try:
                    data, stat = zk.get(path)
                    acls, _ = zk.get_acls(path)
                    out[path] = {"data": data.decode("latin-1"), "version": stat.version,
                                 "acl": [[a.perms, a.id.scheme, a.id.id] for a in acls]}
                except NoNodeError:
                    out[path] = {"missing": True}
        elif cmd == "acl":
            acls, _ = zk.get_acls(args[0])
            out = [[a.perms, a.id.scheme, a.id.id] for a in acls]
        elif cmd == "children":
            out = sorted(zk.get_children(args[0]))
        elif cmd == "set":
            out = {"version": zk.set(args[0], args[1].encode()).version}
        elif cmd == "delete":
            zk.delete(args[0])
            out = {}
        elif cmd == "create":
            acl = make_digest_acl(user, password, all=True)
            zk.create(args[0], args[1].encode(), acl=[acl])
            out = {}
        else:
            raise SystemExit("unknown command " + cmd)
        print(json.dumps(out))
    finally:
        zk.stop()
        zk.close()


if __name__ == "__main__":
    main()
