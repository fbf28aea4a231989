"""Coordination-store addresses from requests that cannot be reached or dialled: callers waiting
on the same dead address share one attempt sequence (three attempts, each followed by a 3 s
pause) instead of queueing for one each, and a port out of range is refused before any dial.

The store stand-in is a TCP listener on 127.0.0.1 that accepts every connection and closes it at
once (a server that never completes a handshake); it counts the connections, which are the
service's dials."""

import json
import socket
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import QEL_ETC
from tokens import bearer

READBACK = "/api/v1/config/getqelconfiguration"
CALLERS = 20
# One attempt sequence takes 9 s of pauses. Sharing, the callers below need two sequences (one
# per address); queued for one each they would need twenty (and a read-back used to run one per
# read, seventeen). The bound leaves room for a loaded machine and is far below twenty.
BOUND = 60.0


class ClosingListener:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.count = 0
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.count += 1
            conn.close()

    def close(self):
        self._stop = True
        self._thread.join()
        self.sock.close()


@pytest.fixture(scope="module")
def svc(module_service):
    m = module_service("store_address")
    m.host.write(QEL_ETC + "/zkdigest.config", "user=qeluser\npassword=Secret12\n", mode=0o600)
    return m.start()


@pytest.fixture
def dead():
    listener = ClosingListener()
    yield listener
    listener.close()


def readback(svc, zk_uri, timeout=BOUND):
    return svc.post(READBACK, headers=bearer(svc.host_root), json={"zk_uri": zk_uri},
                    timeout=timeout)


def error_of(r):
    return json.loads(r.text)["error"]


def test_concurrent_readbacks_of_dead_addresses_share_their_attempts(svc, dead):
    # Two dead addresses in turn: the listener, and a database connection string whose host
    # cannot be a name (it is refused without asking the resolver).
    addresses = [f"127.0.0.1:{dead.port}", "server=127.0.0.1;port=1;dial timeout=65536"]
    start = time.monotonic()
    with ThreadPoolExecutor(CALLERS) as pool:
        replies = list(pool.map(lambda i: readback(svc, addresses[i % 2]), range(CALLERS)))
    elapsed = time.monotonic() - start
    for r in replies:
        assert r.status_code == 500, r.text
        assert error_of(r)["code"] == "ErrInternalError"
        assert error_of(r)["message"] == "zk: could not connect to a server"
    # One sequence dialled the listener, three attempts of one dial each, for all ten callers.
    assert dead.count == 3
    assert elapsed < BOUND
    # A caller arriving afterwards tries again.
    assert readback(svc, addresses[0]).status_code == 500
    assert dead.count == 6


def test_ports_out_of_range_are_refused_without_a_dial(svc, dead):
    p = dead.port
    for zk_uri, bad in [(f"127.0.0.1:{p + 65536}", str(p + 65536)),
                        (f"127.0.0.1:{p + 2**64}", str(p + 2**64)),
                        (f"127.0.0.1:{p},[::1]:{p + 131072}", str(p + 131072)),
                        ("127.0.0.1:0", "0"),
                        (f"127.0.0.1:-{p}", f"-{p}")]:
        # No attempt sequence runs, so no pause: the reply comes well within one.
        r = readback(svc, zk_uri, timeout=5)
        assert r.status_code == 500, zk_uri
        err = error_of(r)
        assert err["code"] == "ErrConfigReadFailed", zk_uri
        address = zk_uri.split(",")[-1]
        assert err["detail"] == (f'Invalid ZK details, invalid coordination-store address '
                                 f'"{address}": port "{bad}" is not a number from 1 to 65535')
    assert dead.count == 0
