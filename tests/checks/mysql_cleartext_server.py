#!/usr/bin/python3
"""A MySQL-protocol greeter for tests that asks the client for the clear-text password.

    mysql_cleartext_server.py DIR

Listens on a free loopback port (written to DIR/port), sends each client a protocol-10 greeting
that names the authentication plugin "mysql_clear_password", appends everything the client sends
to DIR/received (raw bytes), and closes. Serves until killed or its standard input closes.
"""

import os
import socket
import struct
import sys
import threading

CLIENT_LONG_PASSWORD = 0x1
CLIENT_PROTOCOL_41 = 0x200
CLIENT_SECURE_CONNECTION = 0x8000
CLIENT_PLUGIN_AUTH = 0x80000


def greeting():
    caps = CLIENT_LONG_PASSWORD | CLIENT_PROTOCOL_41 | CLIENT_SECURE_CONNECTION | CLIENT_PLUGIN_AUTH
    scramble = b"abcdefghijklmnopqrst"
    body = (b"\x0a" + b"5.5.5-10.11.0-standin\x00" + struct.pack("<I", 7) + scramble[:8] + b"\x00" +
            struct.pack("<H", caps & 0xFFFF) + b"\x21" + struct.pack("<H", 2) +
            struct.pack("<H", caps >> 16) + bytes([21]) + b"\x00" * 10 + scramble[8:] + b"\x00" +
            b"mysql_clear_password\x00")
    return struct.pack("<I", len(body))[:3] + b"\x00" + body


def serve(conn, record):
    try:
        conn.sendall(greeting())
        conn.settimeout(5)
        while True:
            data = conn.recv(65536)
            if not data:
                break
            with open(record, "ab") as f:
                f.write(data)
            # Refuse whatever came: the test only looks at what the client offered.
            err = b"\xff" + struct.pack("<H", 1045) + b"#28000Access denied"
            conn.sendall(struct.pack("<I", len(err))[:3] + b"\x02" + err)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    d = sys.argv[1]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    record = os.path.join(d, "received")
    open(record, "wb").close()

    def accept():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve, args=(conn, record), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    tmp = os.path.join(d, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.replace(tmp, os.path.join(d, "port"))
    sys.stdin.read()


if __name__ == "__main__":
    main()
