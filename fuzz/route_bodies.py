"""Request bodies for the route fuzzer (fuzz/routes.py), built from each route's request record as
fuzz_route_records lists it: the record's own keys and field types, filled with plausible values
(so that requests get past the decoding into the operations) and with hostile ones: wrong JSON
types, numbers past every integer range, NUL, CR, LF and other control characters, strings of
megabytes, deep nesting, duplicate keys, missing and empty fields, and bodies that are no JSON.

Every body is a function of a random.Random, so a seed and a case number give the same bytes
again. Bodies are bytes: JSON text is written here, not by a JSON library, so that it can hold
duplicate keys, raw control characters and bytes that are no UTF-8.
"""

import base64
import json
import re

MIB = 1 << 20

# Integers around every integer range a field or a conversion may have.
INTEGER_EDGES = (
    0, -1, 1, 127, 128, 255, 256, -129, 32767, 32768, 65535, 65536, -32769,
    2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**32 - 1, 2**32, 2**53, 2**53 + 1,
    2**63 - 1, 2**63, -2**63, -2**63 - 1, 2**64 - 1, 2**64, -2**64, 10**20, -10**20, 10**30,
    10**400,
)
# Number texts that no integer or double holds as written.
NUMBER_TEXTS = (
    b"1e400", b"-1e400", b"1e-400", b"-0", b"0.0", b"1.5", b"-0.0e-0", b"1E+2",
    b"123456789012345678901234567890.5", b"4.9e-324", b"1.7976931348623157e309",
    b"0" * 400 + b"1",
)
# Control characters and other characters that break lines, logs, shells or terminals.
CONTROLS = ["\x00", "\r", "\n", "\r\n", "\t", "\x0b", "\x0c", "\x1b[2J", "\x7f", "\x08",
            "\x85", "\u2028", "\u2029", "\ufeff"] + [chr(c) for c in range(1, 32)]
# Strings that mean something to a shell, a program's option parser, a path or SQL.
SPECIAL_STRINGS = [
    "", " ", "-", "--", "-h", "--help", "-rf", "--version", "-x.service", "/", ".", "..",
    "../../../../etc/passwd", "/etc/passwd", "/proc/self/environ", "/dev/null", "~", "*", "?",
    "$(id)", "`id`", "${PATH}", "a;id", "a|id", "a&&id", "'", '"', "\\", "%s%s%n", "%v",
    "' OR '1'='1", "x'); DROP TABLE t; --", "\ud800", "\udfff", "\U0010ffff", "é", "\u202e",
    "=", ";", ",", ":", "@", "[::1]", "[", "]", "{}", "null", "true", "0x10",
]
# Numbers written into strings: ports, time-outs and counts that the service converts.
NUMBER_STRINGS = ["0", "-1", "1", "65535", "65536", "119315", "4294967296", "9223372036854775807",
                  "9223372036854775808", "18446744073709551616", "99999999999999999999",
                  "-99999999999999999999", "1e999", "NaN", "0x1F", " 1", "1 ", "+1", "01"]
# Lengths around the service's bounds: environment values (4,096 bytes), bodies (1 MiB).
LONG_LENGTHS = (255, 256, 4095, 4096, 4097, 65536, MIB - 4096, MIB + 1, 3 * MIB)

# Every password and key a body carries holds a marker of its own: "QSEC" and 16 hexadecimal
# digits, valid Base64 too. The fuzzer's log oracle looks for markers in everything the service
# writes; no other part of a body ever holds one.
SECRET_MARKER = re.compile(rb"QSEC[0-9a-f]{16}")


def secret(rng):
    return "QSEC%016x" % rng.getrandbits(64)


class Doc:
    """A JSON object written with its members in order, duplicates allowed."""

    def __init__(self, members):
        self.members = list(members)


class Raw:
    """JSON text written as it is (malformed on purpose, or a number no library writes)."""

    def __init__(self, text):
        self.text = text


def write(value, rng=None, ascii_only=None):
    """JSON text of value: str, bool, None, int, float, list, Doc, Raw."""
    out = []
    _write(value, out, rng, ascii_only)
    return b"".join(out)


def _write(v, out, rng, ascii_only):
    if isinstance(v, Raw):
        out.append(v.text)
    elif isinstance(v, Doc):
        out.append(b"{")
        for i, (k, e) in enumerate(v.members):
            if i:
                out.append(b",")
            _write(k, out, rng, ascii_only)
            out.append(b":")
            _write(e, out, rng, ascii_only)
        out.append(b"}")
    elif isinstance(v, str):
        escape = ascii_only if ascii_only is not None else (rng.random() < 0.5 if rng else True)
        out.append(json.dumps(v, ensure_ascii=escape).encode("utf-8", "surrogatepass"))
    elif v is None or isinstance(v, (bool, int, float)):
        out.append(json.dumps(v).encode())
    elif isinstance(v, list):
        out.append(b"[")
        for i, e in enumerate(v):
            if i:
                out.append(b",")
            _write(e, out, rng, ascii_only)
        out.append(b"]")
    else:
        raise TypeError(f"no JSON form for {type(v)}")


class Context:
    """What the generator knows of the service under test: addresses that answer, files that
    exist, script names that are installed, tokens that the service accepts. Every member is
    a list of texts to pick from."""

    def __init__(self, zk_uris=(), cert_files=(), key_files=(), ca_files=(), scripts=(),
                 token_pairs=()):
        self.zk_uris = list(zk_uris) or ["127.0.0.1:1"]
        self.cert_files = list(cert_files) or ["/nonexistent.pem"]
        self.key_files = list(key_files) or ["/nonexistent.key"]
        self.ca_files = list(ca_files) or ["/nonexistent-ca.pem"]
        self.scripts = list(scripts) or ["missing.sh"]
        # (refresh token, access token) with the same "jti": a callable taking the rng.
        self.token_pairs = token_pairs


def plausible(key, ctx, rng):
    """A value a client would send for the field key (matched by name, ignoring case), so that
    a request gets past the decoding into the route's operation."""
    k = key.lower()
    addr = ["127.0.0.1:1", "localhost:9", "[::1]:9", "127.0.0.1:65535"]
    if "zk" in k:
        return rng.choice(ctx.zk_uris + ["127.0.0.1:1", ",".join(ctx.zk_uris * 2)])
    if k == "db_uri":
        # One colon or more: a MySQL-family address; none: an MS SQL address with items.
        return rng.choice(["127.0.0.1:1", "localhost:1", "server=127.0.0.1;port=1",
                           "server=127.0.0.1;port=1;encrypt=true",
                           "server=localhost;port=1;connection timeout=30"])
    if k == "db_conn_param":
        return rng.choice(["connection timeout=30", "encrypt=true", "app name=x", "timeout=5s"])
    if "uri" in k or "host" in k or "server" in k or k in ("qelserver", "server_ip", "gw_ext",
                                                          "data_ext", "san", "cn"):
        return rng.choice(addr + ["127.0.0.1", "localhost", "https://127.0.0.1:1"])
    if "secure" in k or k in ("cluster_enabled", "health"):
        return rng.choice(["true", "false", "yes", "1", "ok"])
    if k in ("db_client_ca", "qelcacert"):
        return rng.choice(ctx.ca_files)
    if "key" in k and "cert" not in k:
        return rng.choice(ctx.key_files)
    if "cert" in k:
        return rng.choice(ctx.cert_files)
    if "pass" in k:
        marker = secret(rng)
        return rng.choice([marker, "p@ss;word=" + marker, marker + "x" * 44])
    if "user" in k or k == "username":
        return rng.choice(["qel", "root", "sa"])
    if "dn" in k or k == "context":
        return rng.choice(["uid=admin,ou=people,dc=local", "dc=local", "ou=servers,dc=local"])
    if k == "service":
        return rng.choice(["pyx-qel-auth.service", "pyx-qel-server.target", "sshd.service"])
    if k == "action":
        return rng.choice(["restart", "start", "stop", "enable", "disable", "reload"])
    if "script" in k:
        return rng.choice(ctx.scripts)
    if "subnet" in k:
        return rng.choice(["172.18.0.0/16", "10.9.0.0/24"])
    if "path" in k:
        return rng.choice(["/opt/prefix", "/tmp", "/", "/nonexistent"])
    if k == "port":
        return rng.choice(["2181", "9092", "3306", "1"])
    if k == "dependency_type":
        return rng.choice(["firewall-state", "zookeeper", "kafka", "opensearch", "mysql",
                           "mssql", "java"])
    if k == "config_type":
        return rng.choice(["install", "configure", "update", "check"])
    if k in ("reftoken", "authtoken"):
        if ctx.token_pairs:
            ref, auth = ctx.token_pairs(rng)
            return ref if k == "reftoken" else auth
        return "x.y.z"
    if k in ("brokerid", "clusterid"):
        return rng.choice(["1", "0", "abc-DEF_1"])
    if k == "uuid":
        return "123e4567-e89b-12d3-a456-426614174000"
    if k in ("domain_names",):
        return rng.choice(["a.local", "a.local,b.local"])
    return rng.choice(["x", "1", "true"])


# Strings past 64 KiB that one body may hold, so that a body stays a few MiB at most.
BIG_STRINGS = 2


def long_string(rng, base="A"):
    n = rng.choice(LONG_LENGTHS)
    if n > 65536:
        # The per-body allowance rides on the body's own rng (see body_for).
        if getattr(rng, "big_left", 0) <= 0:
            n = 4097
        else:
            rng.big_left -= 1
    unit = base or "A"
    if not (unit.isascii() and unit.isprintable()):
        n //= 6  # written as \u escapes, six bytes a character
    return (unit * (n // len(unit) + 1))[:n]


def hostile_string(key, ctx, rng):
    """A string that a careful route refuses: control characters inside a plausible value,
    a value read as an option, huge values, numbers past every range, odd Unicode."""
    good = plausible(key, ctx, rng)
    if not isinstance(good, str):
        good = "x"
    pick = rng.randrange(9)
    if pick == 0:
        c = rng.choice(CONTROLS)
        at = rng.randrange(len(good) + 1)
        return good[:at] + c + good[at:]
    if pick == 1:
        return good + rng.choice(["\n", "\r\n", "\x00"]) + rng.choice(
            ["ZK_URI=evil", "--help", "[section]", "x=y", good])
    if pick == 2:
        return rng.choice(SPECIAL_STRINGS)
    if pick == 3:
        return long_string(rng, rng.choice(["A", good, "\n", "\x00", "é"]))
    if pick == 4:
        return rng.choice(NUMBER_STRINGS)
    if pick == 5:
        # Ports and time-outs past every integer range, inside addresses and items.
        big = rng.choice(NUMBER_STRINGS)
        return rng.choice([f"127.0.0.1:{big}", f"[::1]:{big}", f"localhost:{big}",
                           f"server=127.0.0.1;port={big}",
                           f"server=127.0.0.1;port=1;connection timeout={big}",
                           f"server=127.0.0.1;port=1;dial timeout={big}",
                           f"connection timeout={big}", f"dial timeout={big}"])
    if pick == 6:
        return "-" + good
    if pick == 7:
        return "".join(rng.choice(CONTROLS) for _ in range(rng.randrange(1, 40)))
    return good + "".join(chr(rng.randrange(0x80, 0x3000)) for _ in range(rng.randrange(1, 8)))


def nested(rng, depth=None):
    """Deep nesting of arrays and objects, closed or left open."""
    depth = depth or rng.choice([64, 1000, 10000, 100000, 400000])
    kind = rng.randrange(3)
    if kind == 0:
        text = b"[" * depth + b"]" * depth
    elif kind == 1:
        text = b'{"a":' * depth + b"1" + b"}" * depth
    else:
        text = b"[" * depth  # never closed
    return Raw(text)


def wrong_type(rng):
    """A value of any JSON type, numbers past every integer range among them."""
    pick = rng.randrange(10)
    if pick == 0:
        return rng.choice(INTEGER_EDGES)
    if pick == 1:
        return Raw(rng.choice(NUMBER_TEXTS))
    if pick == 2:
        return rng.choice([True, False, None])
    if pick == 3:
        return [rng.choice(INTEGER_EDGES), "x", None]
    if pick == 4:
        return Doc([("a", 1), ("a", "b")])
    if pick == 5:
        return nested(rng, rng.choice([8, 64, 1000]))
    if pick == 6:
        return []
    if pick == 7:
        return Doc([])
    if pick == 8:
        return [long_string(rng)] * rng.randrange(1, 3)
    return rng.random() * 10 ** rng.randrange(-5, 300)


def value_of(kind, key, ctx, rng, hostile):
    """A value for a field of the record's type kind (see fuzz_route_records)."""
    if hostile and rng.random() < 0.35:
        return wrong_type(rng)
    k = kind["kind"]
    if k == "optional":
        if hostile and rng.random() < 0.2:
            return None
        return value_of(kind["of"], key, ctx, rng, hostile)
    if k == "string":
        return hostile_string(key, ctx, rng) if hostile else plausible(key, ctx, rng)
    if k == "bool":
        return rng.choice([True, False]) if not hostile else rng.choice(
            [True, False, "true", 1, 0, None, Raw(b"tru"), "false\n"])
    if k == "bytes":
        # The only byte field is a key: a marker (valid Base64) before the bytes.
        if not hostile:
            return secret(rng) + base64.b64encode(
                rng.randbytes(rng.choice([16, 270, 1200]))).decode()
        return rng.choice(["!!!", "====", "QUJD\n", base64.b64encode(b"\x00" * 4096).decode(),
                           "A" * (MIB + 3), "QQ", "\x00", secret(rng) + "!", secret(rng) + "\n",
                           secret(rng) + "=="])
    if k == "int":
        return rng.choice(INTEGER_EDGES) if hostile else rng.randrange(0, 100)
    if k == "float":
        return Raw(rng.choice(NUMBER_TEXTS)) if hostile else rng.random()
    if k == "list":
        n = rng.choice([0, 1, 2, 3]) if not hostile else rng.choice([0, 1, 5, 1000, 100000])
        item = kind["items"]
        if n > 16:
            # A long list of short plausible items: long in count, not in bytes.
            return [value_of(item, key, ctx, rng, False) for _ in range(n)]
        return [value_of(item, key, ctx, rng, hostile and rng.random() < 0.5) for _ in range(n)]
    if k == "map":
        return Doc([(f"k{i}", value_of(kind["values"], key, ctx, rng, hostile))
                    for i in range(rng.randrange(3))])
    if k == "record":
        return record(kind["fields"], ctx, rng, hostile)
    return wrong_type(rng)


def record(fields, ctx, rng, hostile):
    """An object of the record's fields: every field plausible, or some hostile, some missing,
    empty, duplicated, in other letter case or joined by unknown keys."""
    members = []
    plan = rng.randrange(8) if hostile else -1
    bad = set()
    if hostile and fields:
        count = 1 if rng.random() < 0.6 else rng.randrange(1, len(fields) + 1)
        bad = set(rng.sample(range(len(fields)), min(count, len(fields))))
    for i, f in enumerate(fields):
        key, kind = f["key"], f["type"]
        if plan == 0 and rng.random() < 0.5:
            continue  # missing
        if plan == 1:
            members.append((key, "" if kind["kind"] == "string" else value_of(kind, key, ctx,
                                                                              rng, False)))
            continue
        value = value_of(kind, key, ctx, rng, i in bad)
        if plan == 2 and i in bad:
            # The same key twice (the decoder keeps the last one): plausible first, then hostile,
            # or the other way round; also in another letter case, which matches the field too.
            twin = value_of(kind, key, ctx, rng, False)
            other = key.upper() if rng.random() < 0.5 else key
            pair = [(key, twin), (other, value)]
            if rng.random() < 0.5:
                pair.reverse()
            members.extend(pair)
            continue
        if plan == 3:
            key = rng.choice([key.upper(), key.title(), key.swapcase(), key])
        members.append((key, value))
    if plan == 4:
        members.append((rng.choice(["", "\x00", "unknown", "a" * 4097, "__proto__"]),
                        wrong_type(rng)))
    if plan == 5:
        rng.shuffle(members)
    if plan == 6:
        members = []
    return Doc(members)


def whole_body_junk(rng):
    """A body that is no JSON object at all."""
    pick = rng.randrange(16)
    return [
        lambda: b"",
        lambda: b" ",
        lambda: b"null",
        lambda: b"[]",
        lambda: b'"' + b"A" * rng.choice([10, MIB]) + b'"',
        lambda: rng.choice([b"{", b'{"a":', b'{"a"', b"[1,", b'"abc', b"tru", b"{}}", b"{}x"]),
        lambda: b"\x00" * rng.choice([1, 100]),
        lambda: b"\xef\xbb\xbf{}",
        lambda: rng.randbytes(rng.choice([1, 10, 1000])),
        lambda: write(nested(rng)),
        lambda: b"{}" * rng.choice([2, 1000]),
        lambda: rng.choice(NUMBER_TEXTS),
        lambda: str(rng.choice(INTEGER_EDGES)).encode(),
        lambda: b'{"a":"\xff\xfe\xc0\x80"}',
        lambda: b'{"\x00":1,"a\nb":"\r"}',
        lambda: b"{" + b",".join(b'"k%d":%d' % (i, i) for i in range(rng.choice([10, 100000])))
        + b"}",
    ][pick]()


def body_for(route, ctx, rng):
    """(kind, bytes): a body for the route, from its request record. kind names how it was made,
    for the reports: "plausible", "hostile", "junk" or "trailing"."""
    body = route["body"]
    shape = body["shape"]
    rng.big_left = BIG_STRINGS
    roll = rng.random()
    if shape == "none" or roll < 0.12:
        return "junk", whole_body_junk(rng)
    kind = body["type"]
    hostile = roll >= 0.3
    value = value_of(kind, "", ctx, rng, hostile) if shape == "list" else value_of(
        kind, "", ctx, rng, hostile and rng.random() < 0.05) if kind["kind"] != "record" else \
        record(kind["fields"], ctx, rng, hostile)
    text = write(value, rng)
    if hostile and rng.random() < 0.1:
        # Data behind the first value: read by most routes as nothing, refused by "whole" ones.
        return "trailing", text + rng.choice([b"x", b"{}", b"\x00", b"\n\n{\"a\":1}"])
    return ("hostile" if hostile else "plausible"), text
