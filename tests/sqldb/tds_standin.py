#!/usr/bin/python3
"""A stand-in for an MS SQL Server login, enough to see what a TDS client sends.

    tds_standin.py RECORDS CERT KEY

Listens on a free 127.0.0.1 port (printed on the first line of standard output). For each
connection it reads the client's PRELOGIN packet and appends one JSON line to RECORDS:
  {"encryption": <the ENCRYPTION option byte>, ...}
When the client asks for encryption (ON or REQ) it answers ON and runs the TLS handshake inside
PRELOGIN packets with CERT and KEY, recording "tls": "ok" or the failure. Otherwise it answers
NOT_SUP, reads the LOGIN7 packet in the clear and records its user, password, database, app and
server names. Every login is then refused with error 18456. Runs until killed.
"""
import json
import socket
import ssl
import struct
import sys
import threading

PRELOGIN, LOGIN7, REPLY = 0x12, 0x10, 0x04
ENC_OFF, ENC_ON, ENC_NOT_SUP, ENC_REQ = 0, 1, 2, 3

lock = threading.Lock()


def record(path, entry):
    with lock, open(path, "a") as f:
        f.write(json.dumps(entry) + "\n")


def read_exact(c, n):
    buf = b""
    while len(buf) < n:
        chunk = c.recv(n - len(buf))
        if not chunk:
            raise EOFError("connection closed")
        buf += chunk
    return buf


def read_message(c):
    """One TDS message (all packets up to end-of-message): (type, payload)."""
    payload, ptype = b"", None
    while True:
        ptype, status, length = struct.unpack(">BBH", read_exact(c, 4))
        read_exact(c, 4)
        payload += read_exact(c, length - 8)
        if status & 0x01:
            return ptype, payload


def send_message(c, ptype, payload):
    c.sendall(struct.pack(">BBHHBB", ptype, 0x01, len(payload) + 8, 0, 1, 0) + payload)


def prelogin_options(payload):
    opts, i = {}, 0
    while i < len(payload) and payload[i] != 0xFF:
        token, off, length = struct.unpack(">BHH", payload[i:i + 5])
        opts[token] = payload[off:off + length]
        i += 5
    return opts


def prelogin_reply(encryption):
    opts = [(0x00, bytes([15, 0, 0x07, 0xD0, 0, 0])), (0x01, bytes([encryption])),
            (0x02, b"\x00"), (0x04, b"\x00")]
    head = 5 * len(opts) + 1
    table, data = b"", b""
    for token, value in opts:
        table += struct.pack(">BHH", token, head + len(data), len(value))
        data += value
    return table + b"\xff" + data


def ucs2(s):
    return s.encode("utf-16-le")


def login_refused(user):
    msg = ucs2("Login failed for user '%s'." % user)
    server = ucs2("standin")
    body = (struct.pack("<iBB", 18456, 1, 14) + struct.pack("<H", len(msg) // 2) + msg +
            bytes([len(server) // 2]) + server + b"\x00" + struct.pack("<i", 1))
    error = b"\xaa" + struct.pack("<H", len(body)) + body
    done = b"\xfd" + struct.pack("<HHQ", 0x0002, 0, 0)
    return error + done


def login7_fields(p):
    def text(off_at):
        off, n = struct.unpack("<HH", p[off_at:off_at + 4])
        return p[off:off + 2 * n]
    pw = bytes((((b ^ 0xA5) & 0x0F) << 4) | ((b ^ 0xA5) >> 4) for b in text(44))
    return {
        "host": text(36).decode("utf-16-le"),
        "user": text(40).decode("utf-16-le"),
        "password": pw.decode("utf-16-le"),
        "app": text(48).decode("utf-16-le"),
        "server": text(52).decode("utf-16-le"),
        "database": text(68).decode("utf-16-le"),
    }


def tls_in_prelogin(c, cert, key):
    """The TLS handshake carried in PRELOGIN packets; returns "ok" or the failure."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    # As SQL Server does for the handshake inside PRELOGIN packets.
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_side=True)
    while True:
        try:
            # The handshake travels in PRELOGIN packets, the data after it as bare TLS records.
            first = c.recv(1, socket.MSG_PEEK)
            if not first:
                return "closed by client"
            if first[0] == PRELOGIN:
                _, payload = read_message(c)
            else:
                header = read_exact(c, 5)
                payload = header + read_exact(c, struct.unpack(">H", header[3:5])[0])
        except EOFError:
            return "closed by client"
        incoming.write(payload)
        try:
            tls.do_handshake()
            done = True
        except ssl.SSLWantReadError:
            done = False
        except ssl.SSLError as e:
            return "failed: " + (e.reason or str(e))
        out = outgoing.read()
        if out:
            send_message(c, PRELOGIN, out)
        if done:
            return "ok"


def serve(c, path, cert, key):
    entry = {}
    try:
        ptype, payload = read_message(c)
        if ptype != PRELOGIN:
            entry["error"] = "first packet type %d" % ptype
            return
        enc = prelogin_options(payload).get(0x01, b"\xff")[0]
        entry["encryption"] = enc
        if enc in (ENC_ON, ENC_REQ):
            send_message(c, REPLY, prelogin_reply(ENC_ON))
            entry["tls"] = tls_in_prelogin(c, cert, key)
            return
        send_message(c, REPLY, prelogin_reply(ENC_NOT_SUP))
        ptype, payload = read_message(c)
        if ptype == LOGIN7:
            entry.update(login7_fields(payload))
            record(path, entry)
            entry = None
            send_message(c, REPLY, login_refused(login7_fields(payload)["user"]))
    except (EOFError, OSError, struct.error) as e:
        if entry is not None:
            entry["error"] = str(e)
    finally:
        if entry is not None:
            record(path, entry)
        c.close()


def main():
    path, cert, key = sys.argv[1:4]
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    print(s.getsockname()[1], flush=True)
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c, path, cert, key), daemon=True).start()


if __name__ == "__main__":
    main()
