"""A repeated whole configuration of an existing installation through the service, against the
same operations done by independent clients, on one local TLS ZooKeeper, slapd over ldaps, a
private MariaDB with TLS, the broker stand-in and the search-store stand-in.

    /usr/bin/python3 bench/configure/configure_bench.py [ROUNDS=5] [REQUESTS=10]

The service side: the client's time per request and the handler's time from the request trace
("POST\t/api/v1/config/configureqel\t<duration>"), and the shares of the checks measured by
leaving them out of the request (an empty address skips its check). The reference side, each
operation timed on its own: the coordination-store check (a new kazoo session over TLS and one
existence query), the broker check (a TCP connection to the broker), the search-store check
(one GET through python's own HTTP client), the directory bind (ldapwhoami, a new process), the
QEL key load (openssl pkeyutl unwrapping "qelkey"), the 17 parameter writes and the directory
records (kazoo, one session), the authentication database (the mariadb client creating the
database and its three tables when missing and reading the stored configuration and roles, a
new process), the directory attribute (ldapmodify, a new process), the three certificate copies
and the host-file rewrites (python). Loopback only; every server is stopped by its id."""

import http.client
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tests" / "blackbox"))
sys.path.insert(0, str(SOURCE / "tests" / "fixtures"))
sys.path.insert(0, str(SOURCE / "bench"))
import conftest as harness  # noqa: E402
from common import figures_line, ratio_line, rounds  # noqa: E402
from servers import (DB_PASSWORD, DB_USER, MARIADB_FIXTURE, SLAPD_FIXTURE,  # noqa: E402
                     ZK_PASSWORD, ZK_USER, Slapd, zk_acl)
from tokens import make_token  # noqa: E402
from zookeeper import ZooKeeper  # noqa: E402

ROUTE = "/api/v1/config/configureqel"
CONFIG = "/kandorwell/qel/config"
CTX = "ou=newservers,dc=example,dc=org"
BROKER = str(SOURCE / "tests/fixtures/broker_standin.sh")
SEARCH_STORE = str(SOURCE / "tests/fixtures/search_store.py")
PARAMS = ("dbuser", "dburi", "dbsecure", "dbclientca", "dbclientcert", "dbclientkey",
          "dbconnparam", "osuri", "ossecuremode", "kafkauri", "kafkasecuremode",
          "clusterenabled", "ldapadmin", "ldaphost", "ldapserverctx", "domainnames",
          "hostaddress")
TRACE = re.compile(r"POST\\t/api/v1/config/configureqel\\t([0-9.]+)(ms|s|µs)")


def timed(fn):
    start = time.perf_counter()
    fn()
    return (time.perf_counter() - start) * 1e6


def main():
    n_rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    per_round = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    binary = os.environ.get("QEL_BINARY", str(SOURCE / "build/config/qelconfiguration"))
    tmp = Path(tempfile.mkdtemp(prefix="qel-configure-bench-"))
    stops = []  # what stops each server, called in reverse order
    try:
        pki = tmp / "pki"
        subprocess.run(["bash", str(SOURCE / "tests/fixtures/pki.sh"), str(pki)], check=True,
                       stdout=subprocess.DEVNULL)
        owner = dict(os.environ, SLAPD_OWNER_PID=str(os.getpid()), DB_OWNER_PID=str(os.getpid()))

        def start(cmd):
            return subprocess.run(cmd, check=True, capture_output=True, text=True,
                                  env=owner).stdout.split()

        def stop_with(*cmd):
            stops.append(lambda: subprocess.run(cmd, stdout=subprocess.DEVNULL,
                                                stderr=subprocess.DEVNULL))

        zk_server = ZooKeeper(tmp / "zk", pki)
        stops.append(zk_server.stop)
        ldap_port, ldap_pid = start(["bash", SLAPD_FIXTURE, "start", str(tmp / "ldap"),
                                     str(pki)])[:2]
        stop_with("bash", SLAPD_FIXTURE, "stop", ldap_pid)
        db_port, db_pid = start(["bash", MARIADB_FIXTURE, "start", str(tmp / "db"), str(pki)])[:2]
        stop_with("bash", MARIADB_FIXTURE, "stop", db_pid)
        sock = str(tmp / "db" / "mysqld.sock")
        subprocess.run(["mariadb", "--no-defaults", "-S", sock, "-uroot", "-e",
                        f"CREATE USER '{DB_USER}'@'%' IDENTIFIED BY '{DB_PASSWORD}' REQUIRE X509;"
                        f" GRANT ALL ON *.* TO '{DB_USER}'@'%';"], check=True)
        broker_port = start(["bash", BROKER, "start", str(tmp / "broker")])[0]
        stop_with("bash", BROKER, "stop", str(tmp / "broker"))
        (tmp / "os").mkdir()
        os_proc = subprocess.Popen(["/usr/bin/python3", SEARCH_STORE, "--dir", str(tmp / "os"),
                                    "--statuses", "200"], stdin=subprocess.PIPE)
        while not (tmp / "os" / "port").exists():
            time.sleep(0.02)
        os_port = (tmp / "os" / "port").read_text()

        host = harness.make_host_root(tmp / "host", pki)
        host.write(harness.QEL_ETC + "/zkdigest.config",
                   f"user={ZK_USER}\npassword={ZK_PASSWORD}\n", mode=0o600)
        host.write(harness.QEL_ETC + "/config",
                   "ZK_URI=\nSECURE_DB_CONNECTION=\nDB_CLIENT_CERT_PATH=\n")
        host.path(harness.QEL_ETC + "/.creds").mkdir()
        svc = harness.Service(binary, host, ["-loglvl", "debug"], None, tmp / "run")
        svc.wait_ready()
        headers = {"Authorization": "Bearer " + make_token(host, lifetime=24 * 3600)}
        body = {
            "zk_uri": zk_server.uri, "kafka_uri": f"127.0.0.1:{broker_port}",
            "kafka_secure_mode": "no", "os_uri": f"127.0.0.1:{os_port}", "os_secure_mode": "no",
            "db_user": DB_USER, "db_pass": DB_PASSWORD, "db_uri": f"127.0.0.1:{db_port}",
            "db_secure": "yes", "db_client_ca": str(pki / "ca.crt"),
            "db_client_cert": str(pki / "client.crt"), "db_client_key": str(pki / "client.key"),
            "ldap_admin_dn": Slapd.ADMIN_DN, "ldap_host": f"127.0.0.1:{ldap_port}",
            "ldap_pass": Slapd.ADMIN_PASSWORD, "ldap_server_ctx": CTX, "cluster_enabled": "no",
            "qelservercert": str(pki / "server.crt"), "qelserverkey": str(pki / "server.key"),
            "qelcacert": str(pki / "ca.crt"), "db_conn_string": "", "gatewayserver": "10.1.2.3",
            "domain_names": "example.org", "host_address": "10.1.2.4",
        }
        assert svc.post("/api/v1/config/createchaincerts", headers=headers).status_code == 200
        r = svc.post(ROUTE, json=body, headers=headers, timeout=120)
        if r.status_code != 200:
            raise SystemExit(f"the first configuration failed: {r.text}")

        def configure(b):
            def one():
                reply = svc.post(ROUTE, json=b, headers=headers, timeout=120)
                if reply.status_code != 200:
                    raise SystemExit(f"configuration failed: {reply.text}")
            return lambda: statistics.mean(timed(one) for _ in range(per_round))

        zk = zk_server.client(ZK_USER, ZK_PASSWORD)
        ldap_env = dict(os.environ, LDAPTLS_CACERT=str(pki / "ca.crt"), LDAPTLS_REQCERT="demand")
        private = host.path(harness.CERTS + "/eprivatekey.pem")
        wrapped = tmp / "qelkey.bin"
        wrapped.write_bytes(zk.get(CONFIG + "/qelkey")[0])
        sql = ("CREATE DATABASE IF NOT EXISTS QELCore; USE QELCore; "
               "CREATE TABLE IF NOT EXISTS authjwt (jti VARCHAR(36) NOT NULL, refiat BIGINT "
               "UNSIGNED, authiat BIGINT UNSIGNED, refeat BIGINT UNSIGNED, autheat BIGINT "
               "UNSIGNED, PRIMARY KEY (jti)); "
               "CREATE TABLE IF NOT EXISTS authconfig (ldapConfig VARCHAR(4096) NOT NULL, "
               "proxycred VARBINARY(512)); "
               "CREATE TABLE IF NOT EXISTS authroles (adminName VARCHAR(128) NOT NULL, adminDN "
               "VARCHAR(256) NOT NULL, role VARCHAR(32) NOT NULL, objectType VARCHAR(10) NOT "
               "NULL, PRIMARY KEY (adminName)); "
               "SELECT ldapConfig FROM authconfig; SELECT * FROM authroles;")
        attribute = (f"dn: {CTX}\nchangetype: modify\nreplace: qelhost-info\n"
                     'qelhost-info: {"ConfigServers":["10.1.2.3:8343"]}\n')
        host_file = host.path(harness.QEL_ETC + "/config")

        def zk_check():
            c = zk_server.client(ZK_USER, ZK_PASSWORD)
            c.exists("/kandorwell")
            c.stop()
            c.close()

        def broker_check():
            socket.create_connection(("127.0.0.1", int(broker_port)), timeout=10).close()

        def os_check():
            c = http.client.HTTPConnection("127.0.0.1", int(os_port), timeout=10)
            c.request("GET", "/")
            c.getresponse().read()
            c.close()

        def bind():
            subprocess.run(["ldapwhoami", "-x", "-H", f"ldaps://127.0.0.1:{ldap_port}", "-D",
                            Slapd.ADMIN_DN, "-w", Slapd.ADMIN_PASSWORD], check=True,
                           env=ldap_env, stdout=subprocess.DEVNULL)

        def certs():
            for src, dst in (("ca.crt", "ca"), ("server.crt", "cert"), ("server.key", "key")):
                shutil.copyfile(pki / src, tmp / f"copy-{dst}")

        def key_load():
            subprocess.run(["openssl", "pkeyutl", "-decrypt", "-inkey", str(private), "-in",
                            str(wrapped), "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt",
                            "rsa_oaep_md:sha256", "-pkeyopt", "rsa_mgf1_md:sha256"], check=True,
                           stdout=subprocess.DEVNULL)

        def params():
            for name in PARAMS:
                zk.set(f"{CONFIG}/{name}", zk.get(f"{CONFIG}/{name}")[0])
            for name in ("agtdefaultinfo", "scnrdefaultinfo"):
                path = f"{CONFIG}/agentconfig/{name}"
                zk.set(path, zk.get(path)[0])

        def database():
            subprocess.run(["mariadb", "--no-defaults", "-h", "127.0.0.1", "-P", db_port,
                            "-u", DB_USER, f"-p{DB_PASSWORD}", "--ssl-ca", str(pki / "ca.crt"),
                            "--ssl-cert", str(pki / "client.crt"), "--ssl-key",
                            str(pki / "client.key"), "-N", "-B", "-e", sql], check=True,
                           stdout=subprocess.DEVNULL)

        def directory():
            subprocess.run(["ldapmodify", "-x", "-H", f"ldaps://127.0.0.1:{ldap_port}", "-D",
                            Slapd.ADMIN_DN, "-w", Slapd.ADMIN_PASSWORD], input=attribute,
                           text=True, check=True, env=ldap_env, stdout=subprocess.DEVNULL)

        def host_rewrite():
            for _ in range(3):
                tmp_file = host_file.with_suffix(".new")
                tmp_file.write_text(host_file.read_text())
                os.replace(tmp_file, host_file)

        parts = {"coordination-store check": zk_check, "broker check": broker_check,
                 "search-store check": os_check, "directory bind": bind,
                 "certificate copies": certs, "QEL key load": key_load,
                 "parameters and records": params, "authentication database": database,
                 "directory attribute": directory, "host file": host_rewrite}
        measures = {"service": configure(body),
                    "service without broker and search-store checks":
                        configure(dict(body, kafka_uri="", os_uri="")),
                    "clients": lambda: sum(statistics.mean(timed(p) for _ in range(per_round))
                                           for p in parts.values())}
        figures = rounds(n_rounds, measures)
        part_figures = {k: statistics.median(timed(p) for _ in range(per_round * 2))
                        for k, p in parts.items()}
        zk.stop()
        zk.close()

        traced = []
        for value, unit in TRACE.findall(svc.log_text()):
            traced.append(float(value) * {"s": 1e6, "ms": 1e3, "µs": 1}[unit])
        svc.stop(signal.SIGKILL)
        os_proc.stdin.close()
        os_proc.terminate()
        os_proc.wait(10)

        print(figures_line("repeated configuration through the service, µs", figures["service"],
                           "µs"))
        print(figures_line("the same without the broker and search-store checks, µs",
                           figures["service without broker and search-store checks"], "µs"))
        if traced:
            print(f"handler time from the request trace: median {statistics.median(traced):,.0f}"
                  f" µs over {len(traced)} requests")
        print(figures_line("the same operations through independent clients, µs",
                           figures["clients"], "µs"))
        total = sum(part_figures.values())
        for k, v in part_figures.items():
            print(f"  client {k}: {v:,.0f} µs ({100 * v / total:.0f} %)")
        print(ratio_line("clients/service", figures["clients"], figures["service"]))
        checks = [a - b for a, b in zip(figures["service"],
                                        figures["service without broker and search-store checks"])]
        print(f"share of the broker and search-store checks in the service's time: "
              f"{100 * statistics.median(checks) / statistics.median(figures['service']):.0f} %")
    finally:
        for stop in reversed(stops):
            stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
