#!/usr/bin/python3
"""A small Kafka broker stand-in for tests, speaking the real wire protocol on loopback.

It answers ApiVersions (v0-v3, including the flexible v3 request that clients send first),
Metadata (v0-v4: N brokers, each on a listener of its own, broker 1 the controller) and
CreateTopics (v0-v4). Every connection and request is appended as one JSON line to
<dir>/requests.jsonl, so tests can see exactly what a client asked for.

CreateTopics answers as a broker would: 36 TOPIC_ALREADY_EXISTS for a topic it already
holds, 38 INVALID_REPLICATION_FACTOR when the factor exceeds the number of brokers, 37
INVALID_PARTITIONS for a count below one. <dir>/refusals.json, read again at each request,
maps a topic name to an error code (or [code, message]) to refuse it on purpose.

With --tls the listeners speak TLS and require a client certificate signed by --ca.
The first listener takes --port (default 0, a free port), the others free ports. On start it
writes the listener ports, one a line, to <dir>/ports (atomically).
"""

import argparse
import json
import os
import socket
import ssl
import struct
import sys
import threading

API_CREATE_TOPICS = 19
API_METADATA = 3
API_VERSIONS = 18
SUPPORTED = {API_VERSIONS: (0, 3), API_METADATA: (0, 4), API_CREATE_TOPICS: (0, 4)}
API_NAMES = {API_VERSIONS: "ApiVersions", API_METADATA: "Metadata",
             API_CREATE_TOPICS: "CreateTopics"}

UNSUPPORTED_VERSION = 35
ERROR_TEXTS = {
    36: "Topic '{name}' already exists.",
    37: "Number of partitions must be larger than 0.",
    38: "Replication factor: {rf} larger than available brokers: {brokers}.",
}


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("short request")
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def int8(self):
        return struct.unpack(">b", self.take(1))[0]

    def int16(self):
        return struct.unpack(">h", self.take(2))[0]

    def int32(self):
        return struct.unpack(">i", self.take(4))[0]

    def uvarint(self):
        shift = value = 0
        while True:
            b = self.take(1)[0]
            value |= (b & 0x7F) << shift
            if not b & 0x80:
                return value
            shift += 7

    def string(self):
        n = self.int16()
        return None if n < 0 else self.take(n).decode()

    def compact_string(self):
        n = self.uvarint() - 1
        return None if n < 0 else self.take(n).decode()

    def array(self, item):
        n = self.int32()
        return None if n < 0 else [item() for _ in range(n)]

    def tagged_fields(self):
        for _ in range(self.uvarint()):
            self.uvarint()
            self.take(self.uvarint())


def i8(v):
    return struct.pack(">b", v)


def i16(v):
    return struct.pack(">h", v)


def i32(v):
    return struct.pack(">i", v)


def uvarint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def string(s):
    if s is None:
        return i16(-1)
    b = s.encode()
    return i16(len(b)) + b


def array(items, enc):
    return i32(len(items)) + b"".join(enc(x) for x in items)


class Broker:
    def __init__(self, args):
        self.dir = args.dir
        self.host = args.host
        self.count = args.brokers
        self.first_port = args.port
        self.lock = threading.Lock()
        self.topics = {}
        self.ports = []
        self.tls = None
        if args.tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(args.cert, args.key)
            ctx.load_verify_locations(args.ca)
            ctx.verify_mode = ssl.CERT_REQUIRED
            self.tls = ctx

    def record(self, entry):
        with self.lock:
            with open(os.path.join(self.dir, "requests.jsonl"), "a") as f:
                f.write(json.dumps(entry) + "\n")

    def refusals(self):
        try:
            with open(os.path.join(self.dir, "refusals.json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def listen(self):
        socks = []
        for n in range(self.count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", self.first_port if n == 0 else 0))
            s.listen(16)
            socks.append(s)
            self.ports.append(s.getsockname()[1])
        tmp = os.path.join(self.dir, "ports.tmp")
        with open(tmp, "w") as f:
            f.write("".join(f"{p}\n" for p in self.ports))
        os.rename(tmp, os.path.join(self.dir, "ports"))
        for node, s in enumerate(socks, start=1):
            threading.Thread(target=self.accept, args=(s, node), daemon=True).start()

    def accept(self, sock, node):
        while True:
            conn, _ = sock.accept()
            threading.Thread(target=self.serve, args=(conn, node), daemon=True).start()

    def serve(self, conn, node):
        self.record({"event": "connect", "broker": node})
        try:
            if self.tls:
                try:
                    conn = self.tls.wrap_socket(conn, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    self.record({"event": "tls_error", "broker": node, "error": str(e)})
                    return
            while True:
                head = self.recv(conn, 4)
                if head is None:
                    return
                body = self.recv(conn, struct.unpack(">i", head)[0])
                if body is None:
                    return
                reply = self.handle(Reader(body), node)
                if reply is None:
                    return
                conn.sendall(i32(len(reply)) + reply)
        except (OSError, ValueError) as e:
            self.record({"event": "error", "broker": node, "error": str(e)})
        finally:
            conn.close()

    @staticmethod
    def recv(conn, n):
        buf = b""
        while len(buf) < n:
            chunk = conn.recv(n - len(buf))
            if not chunk:
                return None
            buf += chunk
        return buf

    def handle(self, r, node):
        key, version, corr = r.int16(), r.int16(), r.int32()
        client = r.string()
        name = API_NAMES.get(key, str(key))
        lo_hi = SUPPORTED.get(key)
        if lo_hi is None:
            self.record({"event": "unknown_api", "api": key, "version": version})
            return None
        flexible = key == API_VERSIONS and version >= 3
        if flexible:
            r.tagged_fields()
        entry = {"event": "request", "broker": node, "api": name, "version": version,
                 "client": client}
        if not lo_hi[0] <= version <= lo_hi[1]:
            self.record(entry)
            if key == API_VERSIONS:
                # Answered in the v0 form, so the client falls back to a version we speak.
                return i32(corr) + i16(UNSUPPORTED_VERSION) + array(
                    sorted(SUPPORTED.items()), lambda kv: i16(kv[0]) + i16(kv[1][0]) + i16(kv[1][1]))
            return None
        if key == API_VERSIONS:
            body = self.api_versions(r, version, entry)
        elif key == API_METADATA:
            body = self.metadata(r, version, entry)
        else:
            body = self.create_topics(r, version, entry)
        self.record(entry)
        # The ApiVersions response header is never flexible, whatever the version.
        return i32(corr) + body

    def api_versions(self, r, version, entry):
        if version >= 3:
            entry["software"] = [r.compact_string(), r.compact_string()]
            r.tagged_fields()
            keys = uvarint(len(SUPPORTED) + 1) + b"".join(
                i16(k) + i16(lo) + i16(hi) + uvarint(0) for k, (lo, hi) in sorted(SUPPORTED.items()))
            return i16(0) + keys + i32(0) + uvarint(0)
        body = i16(0) + array(sorted(SUPPORTED.items()),
                              lambda kv: i16(kv[0]) + i16(kv[1][0]) + i16(kv[1][1]))
        if version >= 1:
            body += i32(0)
        return body

    def metadata(self, r, version, entry):
        wanted = r.array(r.string)
        if version >= 4:
            r.int8()
        entry["topics"] = wanted
        with self.lock:
            known = dict(self.topics)
        if wanted is None or (version == 0 and not wanted):
            wanted = sorted(known)
        out = b""
        if version >= 3:
            out += i32(0)

        def broker(n):
            b = i32(n) + string(self.host) + i32(self.ports[n - 1])
            return b + string(None) if version >= 1 else b

        out += array(list(range(1, self.count + 1)), broker)
        if version >= 2:
            out += string("standin-cluster")
        if version >= 1:
            out += i32(1)

        def topic(t):
            info = known.get(t)
            err = 0 if info else 3
            b = i16(err) + string(t)
            if version >= 1:
                b += i8(0)
            parts = []
            if info:
                replicas = list(range(1, min(info["replication_factor"], self.count) + 1))
                parts = [(p, replicas) for p in range(info["partitions"])]
            return b + array(parts, lambda pr: i16(0) + i32(pr[0]) + i32(pr[1][0]) +
                             array(pr[1], i32) + array(pr[1], i32))

        return out + array(wanted, topic)

    def create_topics(self, r, version, entry):
        def topic():
            t = {"name": r.string(), "partitions": r.int32(), "replication_factor": r.int16()}
            t["assignments"] = r.array(lambda: [r.int32(), r.array(r.int32)])
            t["configs"] = r.array(lambda: [r.string(), r.string()])
            return t

        topics = r.array(topic) or []
        entry["timeout_ms"] = r.int32()
        entry["validate_only"] = bool(r.int8()) if version >= 1 else False
        entry["topics"] = topics
        refusals = self.refusals()
        results = []
        for t in topics:
            name, rf = t["name"], t["replication_factor"]
            forced = refusals.get(name)
            with self.lock:
                if forced is not None:
                    code, msg = (forced if isinstance(forced, list) else [forced, None])
                elif name in self.topics:
                    code, msg = 36, None
                elif t["partitions"] < 1:
                    code, msg = 37, None
                elif rf > self.count:
                    code, msg = 38, None
                else:
                    code, msg = 0, None
                    if not entry["validate_only"]:
                        self.topics[name] = t
            if code and msg is None and code in ERROR_TEXTS:
                msg = ERROR_TEXTS[code].format(name=name, rf=rf, brokers=self.count)
            results.append((name, code, msg))
        entry["results"] = [[n, c] for n, c, _ in results]

        def result(res):
            b = string(res[0]) + i16(res[1])
            return b + string(res[2]) if version >= 1 else b

        out = i32(0) if version >= 2 else b""
        return out + array(results, result)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--brokers", type=int, default=1)
    p.add_argument("--port", type=int, default=0, help="port of the first broker (0: a free one)")
    p.add_argument("--host", default="127.0.0.1", help="host advertised in Metadata")
    p.add_argument("--tls", action="store_true")
    p.add_argument("--ca")
    p.add_argument("--cert")
    p.add_argument("--key")
    args = p.parse_args()
    broker = Broker(args)
    broker.listen()
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())
