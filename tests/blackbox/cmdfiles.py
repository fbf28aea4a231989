"""The command-file stand-in (tests/cmdfiles/cmdfile_fuse.c) mounted over a host tree's "/_admin"
and "/admin", so that a service under that tree talks to scripted storage and cluster services
through its real command-file code.

    files = CmdFiles(host_root.root, tmp_path / "cmdstate")   # mounts; files.reason when it cannot
    files.reply("/admin/Velmor/Cluster/ClusterManage.cmd", "<hlmReply>...</hlmReply>")
    files.reply("/_admin/Manage_VRK/manage.cmd", "<vrkReply>...</vrkReply>", when="PA</poolName>")
    ...
    files.clear()                                              # no command file exists
    files.stop()                                               # unmounts

A command file exists while it has a reply. Replies given with `when` answer only the requests
holding that text (the first such reply that matches wins); the plain reply answers the rest.
The binary comes from $CMDFILE_FUSE (set by CTest when FUSE is available).
"""

import os
import select
import shutil
import subprocess
import time
from pathlib import Path

BINARY = os.environ.get("CMDFILE_FUSE", "")
MOUNTS = ("_admin", "admin")
STATE_DIRS = ("_admin/Manage_VRK", "admin/Velmor/Cluster")


class CmdFiles:
    def __init__(self, root, state):
        self.root = Path(root)
        self.state = Path(state)
        self.procs = []
        self.reason = ""
        self._when = {}
        for d in STATE_DIRS:
            (self.state / d).mkdir(parents=True, exist_ok=True)
        if not BINARY:
            self.reason = "CMDFILE_FUSE is not set (FUSE is not available to the build)"
        elif not os.access("/dev/fuse", os.R_OK | os.W_OK):
            self.reason = "FUSE is not usable here: /dev/fuse cannot be opened"
        else:
            for name in MOUNTS:
                if not self._mount(name):
                    self._unmount()
                    break

    @property
    def ready(self):
        return not self.reason

    def _mount(self, name):
        point = self.root / name
        point.mkdir(parents=True, exist_ok=True)
        err_path = self.state.parent / (self.state.name + "." + name + ".stderr")
        with open(err_path, "wb") as err:
            proc = subprocess.Popen([BINARY, str(self.state / name), str(point)],
                                    stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL)
        # The stand-in says "ready" once the mount stands, or ends when it cannot mount.
        said = b""
        deadline = time.monotonic() + 30
        while b"\n" not in said and time.monotonic() < deadline:
            r, _, _ = select.select([proc.stdout], [], [], 1)
            if r:
                chunk = os.read(proc.stdout.fileno(), 64)
                if not chunk:
                    break
                said += chunk
        proc.stdout.close()
        if said != b"ready\n":
            proc.kill()
            proc.wait()
            self.reason = "cannot mount the command-file stand-in (FUSE) at %s: %s" % (
                point, err_path.read_text(errors="replace").strip())
            err_path.unlink()
            return False
        err_path.unlink()
        self.procs.append((proc, point))
        return True

    def _base(self, file):
        return self.state / file.lstrip("/")

    def reply(self, file, text, when=None):
        base = self._base(file)
        if when is None:
            Path(str(base) + ".reply").write_text(text)
            return
        k = self._when.get(file, 0) + 1
        self._when[file] = k
        Path(f"{base}.reply{k}").write_text(text)
        Path(f"{base}.match{k}").write_text(when)
        if not Path(str(base) + ".reply").exists():
            Path(str(base) + ".reply").write_text("")

    def clear(self):
        """No command file exists any more, and nothing is recorded."""
        for d in STATE_DIRS:
            for f in (self.state / d).iterdir():
                if f.is_file():
                    f.unlink()
        self._when = {}

    def stop(self):
        self._unmount()
        shutil.rmtree(self.state, ignore_errors=True)

    def _unmount(self):
        for proc, point in self.procs:
            subprocess.run(["fusermount3", "-u", str(point)], capture_output=True)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                subprocess.run(["fusermount3", "-u", "-z", str(point)], capture_output=True)
        self.procs = []
