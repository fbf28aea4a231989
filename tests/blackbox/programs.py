"""Helpers for black-box tests of the routes that run host programs through the recording
stand-ins (tests/fixtures/standin.py).

    tools = basic_tools(base / "tools")        # the few utilities the stand-in script itself uses
    env = {"STANDIN_DIR": str(kit.dir), "PATH": f"{kit.bin}:{tools}"}
    ...
    reset(kit)                                 # answers and record of earlier tests forgotten

With such a PATH only the stand-ins installed in the kit are found, so a test can remove one to
see the service meet a missing program, while the host's own systemctl, java or docker are
never run.
"""

import shutil
from pathlib import Path

# How long a test waits for a reply: generous, since the routes run stand-in scripts on a machine
# that may be busy. A guard against a lost reply, not a measure of speed.
REPLY_WAIT = 120

# What tests/fixtures/standin.sh calls besides the shell's own built-ins.
STANDIN_TOOLS = ("cat", "rm", "sleep", "tr", "wc")

# What every program receives of its environment from a service started by
# start_with_child_env: the store address of its environment, and the broker security that
# "-overrideKafkaSecure" sets.
CHILD_ENV = {"ZK_URI": "zk1:2281,zk2:2281", "KAFKA_NONSECURE": "maybe"}


def basic_tools(directory):
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    for name in STANDIN_TOOLS:
        link = d / name
        if not link.exists():
            link.symlink_to(shutil.which(name, path="/usr/bin:/bin"))
    return d


def standin_env(kit, tools):
    return {"STANDIN_DIR": str(kit.dir), "PATH": f"{kit.bin}:{tools}"}


def start_with_child_env(module_service, name, tools=()):
    """A ModuleService (conftest.py) whose stand-ins record CHILD_ENV, started so that every
    program it runs receives it."""
    m = module_service(name, record=tuple(CHILD_ENV), tools=tools)
    m.start(["-overrideKafkaSecure", CHILD_ENV["KAFKA_NONSECURE"]], {"ZK_URI": CHILD_ENV["ZK_URI"]})
    return m


def reset(kit):
    """Forgets the answers and calls so far; installed stand-ins and recorded names stay."""
    for name in ("rules", "record", ".seq"):
        (kit.dir / name).unlink(missing_ok=True)
    for p in kit.dir.glob(".count.*"):
        p.unlink()


def error_of(reply):
    """The error document's (code, message, detail)."""
    e = reply.json()["error"]
    return e["code"], e["message"], e["detail"]


def plain_error(reply):
    """The message of a plain error's document, checking its code and empty detail."""
    code, message, detail = error_of(reply)
    assert (code, detail) == ("ErrInternalError", "")
    return message
