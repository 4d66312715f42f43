"""scripts/run as a person uses it on a machine without a display: it starts the simulator,
Xvfb and the client (here a stand-in that also leaves a detached process behind), stores the
demo account in a scratch profile, saves screenshots, and stops everything, leaving no
process behind, at Ctrl+C or after --for SECONDS.

    python3 e2e/run_command_test.py BUILD_DIR
"""

import os
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from quillon_e2e import missing_programs, processes_with, wait_line  # noqa: E402

BUILD = os.environ.get("QUILLON_BUILD_DIR", os.path.join(ROOT, "build"))

# The client's stand-in: notes its run id, logs that its sign-in dialog is up (the lines the
# first screenshot waits for), starts a process that leaves the run's process group and
# session (as a daemon would), and waits.
STAND_IN = """#!/bin/sh
echo "$QUILLON_RUN_ID" > "$1/run-id"
mkdir -p "$HOME/.local/state/Quillon/Log"
echo "Sign-in launched" > "$HOME/.local/state/Quillon/Log/QN-stand-in.txt"
echo " [ logDebug @ 1 ]:TavDialog WM_ACTIVATE"
setsid sleep 300 &
echo $! > "$1/detached"
echo "client up"
exec sleep 300
"""


def processes_of(run_id):
    """The processes whose environment carries QUILLON_RUN_ID=run_id."""
    return processes_with("QUILLON_RUN_ID", run_id)


def alive(pid):
    """Whether |pid| runs: a process that ended and waits to be reaped does not."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def port_open(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


class RunCommandTest(unittest.TestCase):
    def setUp(self):
        missing = missing_programs("Xvfb", "import", "curl", "setsid")
        if missing:
            self.fail(f"missing programs {missing}: scripts/setup installs them")
        self.folder = tempfile.mkdtemp(prefix="quillon-run-test-")
        client = os.path.join(self.folder, "client")
        with open(client, "w") as out:
            out.write(STAND_IN.replace("$1", self.folder))
        os.chmod(client, stat.S_IRWXU)
        env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        env.update({"QUILLON_RUN_CLIENT": client, "QUILLON_BUILD_DIR": BUILD,
                    "QUILLON_RUN_DIR": os.path.join(self.folder, "run")})
        self.env = env
        self.run_dir = env["QUILLON_RUN_DIR"]

    def start(self, *args):
        # A session of its own, as a terminal gives it: Ctrl+C reaches its whole group.
        process = subprocess.Popen([os.path.join(ROOT, "scripts", "run"), "--no-build", *args],
                                   env=self.env, stdout=subprocess.PIPE, text=True,
                                   start_new_session=True)
        self.addCleanup(self.reap, process)
        return process

    def reap(self, process):
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        process.stdout.close()

    def read_file(self, name):
        with open(os.path.join(self.folder, name)) as f:
            return f.read().strip()

    def wait_started(self, run):
        line = wait_line(run, lambda l: l.startswith("run: simulator listening"), 30)
        port = int(line.split("http=127.0.0.1:")[1].split()[0])
        wait_line(run, lambda l: l.startswith("run: running "), 30)
        deadline = time.monotonic() + 15
        while not os.path.exists(os.path.join(self.folder, "detached")):
            self.assertLess(time.monotonic(), deadline, "the client did not start")
            time.sleep(0.1)
        time.sleep(0.2)
        return port, self.read_file("run-id"), int(self.read_file("detached"))

    def expect_nothing_left(self, run_id, detached, port):
        self.assertEqual(processes_of(run_id), [])
        # Killed, the detached process may still wait a moment for its new parent to reap it.
        deadline = time.monotonic() + 5
        while alive(detached) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(alive(detached), "the detached process is left")
        self.assertFalse(port_open(port), "the simulator still listens")

    def test_ctrl_c_stops_everything(self):
        run = self.start()
        port, run_id, detached = self.wait_started(run)
        self.assertTrue(port_open(port))
        self.assertGreaterEqual(len(processes_of(run_id)), 4)  # simulator, Xvfb, client, sleep
        # The profile holds the demo account and the simulator's address.
        profile = os.path.join(self.run_dir, "profile")
        env = dict(self.env, XDG_CONFIG_HOME=os.path.join(profile, "config"),
                   DBUS_SESSION_BUS_ADDRESS=f"unix:path={profile}/runtime/no-bus",
                   QUILLON_MACHINE_HIVE=os.path.join(profile, "machine.db"))
        tool = lambda *argv: subprocess.run([os.path.join(BUILD, "bin", argv[0]), *argv[1:]],
                                            env=env, capture_output=True, text=True).stdout
        self.assertEqual(tool("kescred", "query", "Quillon桌面版").splitlines()[0], "alice@demo")
        self.assertEqual(tool("kesreg", "query", "machine", "SOFTWARE\\Quillon", "WebServer"),
                         f"http://127.0.0.1:{port}\n")

        os.killpg(run.pid, signal.SIGINT)  # what Ctrl+C at the terminal does
        self.assertEqual(run.wait(timeout=60), 130)
        self.expect_nothing_left(run_id, detached, port)

    def test_for_seconds_stops_by_itself_and_leaves_screenshots(self):
        run = self.start("--for", "5")
        port, run_id, detached = self.wait_started(run)
        self.assertEqual(run.wait(timeout=60), 0)
        self.expect_nothing_left(run_id, detached, port)
        shots = sorted(name for name in os.listdir(self.run_dir) if name.startswith("screen-"))
        self.assertEqual(shots, ["screen-1-signing-in.png", "screen-4-last.png"])
        size = subprocess.run(["identify", "-format", "%wx%h",
                               os.path.join(self.run_dir, shots[0])],
                              capture_output=True, text=True).stdout
        self.assertEqual(size, "1280x800")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        BUILD = sys.argv.pop(1)
    unittest.main()
