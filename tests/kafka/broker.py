#!/usr/bin/python3
"""A Kafka broker stand-in whose topic creation reply cannot be read: what no real broker does on
purpose. The other broker tests meet the real broker (tests/fixtures/kafka.sh), or a port that
accepts and never answers (tests/fixtures/silent_port.h and the black-box tests' Listener).

It speaks the wire protocol on one loopback port, as one broker that is also the controller:
ApiVersions (v0-v3, including the flexible v3 request that clients send first) and Metadata
(v0-v4) as a broker answers them, so that a client's connection opens; CreateTopics (v0-v4) is
read and recorded, and answered with a reply cut short after its topic count. Every connection
and request is appended as one JSON line to <dir>/requests.jsonl. On start it writes its port to
<dir>/ports (atomically).
"""

import argparse
import json
import os
import socket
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
    def __init__(self, directory):
        self.dir = directory
        self.lock = threading.Lock()
        self.port = 0

    def record(self, entry):
        with self.lock:
            with open(os.path.join(self.dir, "requests.jsonl"), "a") as f:
                f.write(json.dumps(entry) + "\n")

    def listen(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        s.listen(16)
        self.port = s.getsockname()[1]
        tmp = os.path.join(self.dir, "ports.tmp")
        with open(tmp, "w") as f:
            f.write(f"{self.port}\n")
        os.rename(tmp, os.path.join(self.dir, "ports"))
        threading.Thread(target=self.accept, args=(s,), daemon=True).start()

    def accept(self, sock):
        while True:
            conn, _ = sock.accept()
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        self.record({"event": "connect"})
        try:
            while True:
                head = self.recv(conn, 4)
                if head is None:
                    return
                body = self.recv(conn, struct.unpack(">i", head)[0])
                if body is None:
                    return
                reply = self.handle(Reader(body))
                if reply is None:
                    return
                conn.sendall(i32(len(reply)) + reply)
        except (OSError, ValueError) as e:
            self.record({"event": "error", "error": str(e)})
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

    def handle(self, r):
        key, version, corr = r.int16(), r.int16(), r.int32()
        client = r.string()
        lo_hi = SUPPORTED.get(key)
        if lo_hi is None:
            self.record({"event": "unknown_api", "api": key, "version": version})
            return None
        if key == API_VERSIONS and version >= 3:
            r.tagged_fields()
        entry = {"event": "request", "api": API_NAMES[key], "version": version, "client": client}
        if not lo_hi[0] <= version <= lo_hi[1]:
            self.record(entry)
            if key == API_VERSIONS:
                # Answered in the v0 form, so the client falls back to a version we speak.
                return i32(corr) + i16(UNSUPPORTED_VERSION) + array(
                    sorted(SUPPORTED.items()), lambda kv: i16(kv[0]) + i16(kv[1][0]) + i16(kv[1][1]))
            return None
        if key == API_VERSIONS:
            body = self.api_versions(r, version)
        elif key == API_METADATA:
            body = self.metadata(r, version, entry)
        else:
            body = self.create_topics(r, version, entry)
        self.record(entry)
        # The ApiVersions response header is never flexible, whatever the version.
        return i32(corr) + body

    @staticmethod
    def api_versions(r, version):
        if version >= 3:
            r.compact_string()
            r.compact_string()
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
        entry["topics"] = r.array(r.string)
        if version >= 4:
            r.int8()
        out = i32(0) if version >= 3 else b""
        broker = i32(1) + string("127.0.0.1") + i32(self.port)
        if version >= 1:
            broker += string(None)
        out += i32(1) + broker
        if version >= 2:
            out += string("standin-cluster")
        if version >= 1:
            out += i32(1)  # the controller
        return out + i32(0)  # no topics

    @staticmethod
    def create_topics(r, version, entry):
        def topic():
            t = {"name": r.string(), "partitions": r.int32(), "replication_factor": r.int16()}
            t["assignments"] = r.array(lambda: [r.int32(), r.array(r.int32)])
            t["configs"] = r.array(lambda: [r.string(), r.string()])
            return t

        entry["topics"] = r.array(topic) or []
        entry["timeout_ms"] = r.int32()
        entry["validate_only"] = bool(r.int8()) if version >= 1 else False
        # The topic count, and none of the topics it announces.
        out = i32(0) if version >= 2 else b""
        return out + i32(len(entry["topics"]))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    args = p.parse_args()
    broker = Broker(args.dir)
    broker.listen()
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())
