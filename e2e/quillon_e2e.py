"""Window tests as a person would run them: an X server of their own (Xvfb), programs started
on it, windows found by title, typing, keys and clicks with xdotool, and screenshots compared
with reference pictures in a way that tolerates font hinting.

    with Session() as s:                    # Xvfb on a free display, torn down at the end
        app = s.start(["build/bin/tav-preview", "--show", "--script", "form.lua"])
        win = s.wait_window("Quillon window test")
        s.click(win, 120, 70)               # window coordinates
        s.type("alice@demo")
        s.key("Return")
        s.screenshot("out.png", win)
        check_picture("out.png", "reference.png")

With accessibility=True the session also runs an accessibility bus: find_accessible() finds a
widget by its role and name over AT-SPI, and click_accessible() clicks it where it is.

For the client: Simulator() starts the service simulator on free ports and takes its
control actions; scratch_profile() gives the environment of a profile of its own that points
at the simulator and remembers the demo account (as scripts/run does):

    with Session() as s:
        sim = Simulator(s, bin_dir)
        app = s.start([bin_dir + "/Quillon"], env=scratch_profile(folder, bin_dir, sim.web))

Every program a session starts runs in its own process group and the whole group is ended
when the session closes, so nothing is left behind. Every wait is bounded.

TAV_UPDATE_REFERENCES=1 makes check_picture() write the reference instead of comparing.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import warnings

BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
SESSION_BUS_CONFIG = """<busconfig>
  <type>session</type>
  <listen>unix:dir={folder}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def processes_with(name, value):
    """The ids of the running processes whose environment holds |name|=|value|."""
    marker = f"{name}={value}".encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as environ:
                if marker in environ.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return found


class HarnessError(Exception):
    pass


def missing_programs(*names):
    """The programs of |names| not found on PATH."""
    return [name for name in names if shutil.which(name) is None]


def _stop_group(process, grace=3.0):
    """Ends |process| and its process group: SIGTERM, then SIGKILL after |grace| seconds."""
    if process.poll() is None:
        try:
            os.killpg(process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass
    # Members of the group may outlive its leader.
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    if process.poll() is None:
        process.wait(timeout=grace)
    for stream in (process.stdout, process.stderr):
        if stream is not None and not stream.closed:
            try:
                stream.close()
            except OSError:
                pass


class Xvfb:
    """An X server on a free display number, chosen by the server itself (-displayfd)."""

    def __init__(self, width=1280, height=800):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 20
        try:
            while not number.endswith(b"\n"):
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise HarnessError("Xvfb did not start")
                chunk = os.read(read_end, 16)
                if not chunk:
                    raise HarnessError("Xvfb did not name its display")
                number += chunk
        except BaseException:
            _stop_group(self.process)
            raise
        finally:
            os.close(read_end)
        self.display = ":" + number.decode().strip()

    def stop(self):
        _stop_group(self.process)


class Session:
    """An X display (a new Xvfb unless |display| names one; none at all with xvfb=False)
    and the programs started on it."""

    def __init__(self, display=None, env=None, width=1280, height=800, xvfb=True,
                 accessibility=False):
        self._xvfb = Xvfb(width, height) if display is None and xvfb else None
        self.display = display or (self._xvfb.display if self._xvfb else None)
        self.env = dict(os.environ if env is None else env)
        self.env.pop("WAYLAND_DISPLAY", None)
        # Every program started here carries this mark, and so do the programs they start,
        # the ones that leave the process group included (the client's platform service).
        self.mark = f"e2e-{os.getpid()}-{time.monotonic_ns()}"
        self.env["QUILLON_E2E_SESSION"] = self.mark
        if self.display:
            self.env["DISPLAY"] = self.display
            self.env["QT_QPA_PLATFORM"] = "xcb"
        else:
            self.env.pop("DISPLAY", None)
        self._processes = []
        if accessibility:
            try:
                self._start_accessibility()
            except BaseException:
                self.close()
                raise

    def _start_accessibility(self):
        """A session bus and an accessibility bus of the session's own; the programs it starts
        then answer over AT-SPI, and this process's AT-SPI client (pyatspi) talks to them."""
        if missing_programs("dbus-daemon", "dbus-send") or not os.path.exists(BUS_LAUNCHER):
            raise HarnessError("no dbus-daemon or at-spi-bus-launcher: scripts/setup installs them")
        self.runtime = tempfile.mkdtemp(prefix="quillon-e2e-runtime-")
        self.env["XDG_RUNTIME_DIR"] = self.runtime
        self.env["QUILLON_SYSTEM_PIPE_FOLDER"] = os.path.join(self.runtime, "system")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.start_session_bus(self.runtime)
        self.start([BUS_LAUNCHER, "--launch-immediately"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                              "/org/a11y/bus", "org.a11y.Bus.GetAddress"], env=self.env,
                             capture_output=True).returncode != 0:
            if time.monotonic() > deadline:
                raise HarnessError("the accessibility bus did not start")
            time.sleep(0.1)
        # Qt answers over AT-SPI without waiting for a screen reader to ask.
        self.env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        # The AT-SPI client library reads the addresses when it is first used.
        os.environ["DISPLAY"] = self.display or ""
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.env["DBUS_SESSION_BUS_ADDRESS"]
        warnings.filterwarnings("ignore", category=DeprecationWarning, module="pyatspi")

    def start_session_bus(self, folder):
        """Starts a session bus of its own with its socket in |folder| and returns its
        address. The bus starts no services by itself: a program that asks for the keyring
        gets a quick "no such service" rather than a keyring daemon waiting for a prompt."""
        config = os.path.join(folder, "session.conf")
        with open(config, "w") as stream:
            stream.write(SESSION_BUS_CONFIG.format(folder=folder))
        bus = self.start(["dbus-daemon", f"--config-file={config}", "--nofork",
                          "--print-address=1"],
                         stderr=subprocess.DEVNULL)
        return wait_line(bus, lambda l: l.startswith("unix:"))

    def find_accessible(self, window_title, role, name, timeout=20):
        """The widget of |role| (a pyatspi ROLE_...) named |name| in the window or dialog
        titled |window_title|, over AT-SPI (a session made with accessibility=True)."""
        import pyatspi

        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for app in pyatspi.Registry.getDesktop(0):
                for window in app or []:
                    if window is None or window.name != window_title:
                        continue
                    for child in window:
                        if child is not None and child.getRole() == role and child.name == name:
                            return child
            time.sleep(0.1)
        raise HarnessError(f"no {role} named {name!r} in {window_title!r}")

    def click_accessible(self, accessible, button=1):
        """Clicks the middle of |accessible| (from find_accessible) with the pointer."""
        import pyatspi

        box = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        self.xdotool("mousemove", "--sync", box.x + box.width // 2, box.y + box.height // 2)
        time.sleep(0.05)
        self.xdotool("click", button)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def marked_processes(self):
        """The ids of the running processes that carry this session's mark."""
        return processes_with("QUILLON_E2E_SESSION", self.mark)

    def close(self):
        for process in reversed(self._processes):
            _stop_group(process)
        self._processes = []
        # What left the process groups: asked to end, then killed.
        for sig, pause in ((signal.SIGTERM, 3.0), (signal.SIGKILL, 1.0)):
            left = self.marked_processes()
            for pid in left:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + pause
            while left and time.monotonic() < deadline:
                time.sleep(0.1)
                left = self.marked_processes()
        if self._xvfb is not None:
            self._xvfb.stop()
            self._xvfb = None
        if getattr(self, "runtime", None):
            shutil.rmtree(self.runtime, ignore_errors=True)
            self.runtime = None

    def start(self, argv, env=None, **popen):
        """Starts |argv| on the display, in a process group of its own; its standard output is
        a pipe unless |popen| says otherwise."""
        merged = dict(self.env)
        merged.update(env or {})
        popen.setdefault("stdout", subprocess.PIPE)
        popen.setdefault("text", True)
        process = subprocess.Popen(argv, env=merged, start_new_session=True, **popen)
        self._processes.append(process)
        return process

    def xdotool(self, *args, timeout=15):
        result = subprocess.run(["xdotool", *map(str, args)], env=self.env, capture_output=True,
                                text=True, timeout=timeout)
        return result

    def find_windows(self, title):
        """Ids of the mapped windows whose title is exactly |title|."""
        pattern = "^" + "".join("\\" + c if c in ".^$*+?()[]{}|\\" else c for c in title) + "$"
        result = self.xdotool("search", "--onlyvisible", "--name", pattern)
        found = [int(line) for line in result.stdout.split()]
        if found:
            return found
        # Qt names a window whose program gave it no title (the application name) only in
        # _NET_WM_NAME, which the search does not read; getwindowname does.
        result = self.xdotool("search", "--onlyvisible", "--name", "^$")
        return [int(line) for line in result.stdout.split()
                if self.xdotool("getwindowname", line).stdout.rstrip("\n") == title]

    def window_of_size(self, title, size, timeout=20):
        """The mapped window titled |title| of |size| (width, height), for programs whose
        windows share one title; waits up to |timeout| seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for window in self.find_windows(title):
                try:
                    if self.geometry(window)[2:] == size:
                        return window
                except HarnessError:
                    pass  # gone meanwhile
            time.sleep(0.1)
        raise HarnessError(f"no window {title!r} of {size} within {timeout} s")

    def largest_window(self, title, timeout=20):
        """The largest of the mapped windows titled |title| (a dialog rather than the typing
        field an edit opens under the same title), waiting up to |timeout| seconds."""
        self.wait_window(title, timeout)
        return max(self.find_windows(title), key=lambda w: self.geometry(w)[2] *
                   self.geometry(w)[3])

    def wait_window(self, title, timeout=20):
        """The id of the window titled |title|, waiting up to |timeout| seconds for it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.find_windows(title)
            if found:
                return found[0]
            time.sleep(0.1)
        raise HarnessError(f"no window titled {title!r} within {timeout} s")

    def geometry(self, window):
        """(x, y, width, height) of |window| on the screen."""
        result = self.xdotool("getwindowgeometry", "--shell", window)
        values = dict(line.split("=", 1) for line in result.stdout.split() if "=" in line)
        try:
            return (int(values["X"]), int(values["Y"]), int(values["WIDTH"]),
                    int(values["HEIGHT"]))
        except KeyError:
            raise HarnessError(f"window {window} has no geometry: {result.stderr.strip()}")

    def click(self, window, x, y, button=1):
        """Moves the pointer to (x, y) of |window| and clicks there."""
        left, top, _, _ = self.geometry(window)
        self.xdotool("mousemove", "--sync", left + x, top + y)
        time.sleep(0.05)  # the enter and move events arrive before the press
        self.xdotool("click", button)

    def type(self, text, delay_ms=30):
        """Types |text| into the window that has the keyboard focus."""
        self.xdotool("type", "--delay", delay_ms, "--", text, timeout=15 + len(text))

    def key(self, *keys):
        """Presses and releases each of |keys| (X key names: Return, Tab, ctrl+a)."""
        self.xdotool("key", "--delay", 30, *keys)

    def screenshot(self, path, window=None):
        """Saves the screen, or only |window|'s rectangle of it, to |path| (PNG)."""
        argv = ["import", "-display", self.display, "-window", "root"]
        if window is not None:
            x, y, w, h = self.geometry(window)
            argv += ["-crop", f"{w}x{h}+{x}+{y}", "+repage"]
        subprocess.run(argv + [path], env=self.env, check=True, timeout=30,
                       capture_output=True)
        return path


def _line_queue(process):
    """A queue of |process|'s output lines, filled by a reader thread (None at the end)."""
    import queue
    import threading

    lines = process.__dict__.get("_line_queue")
    if lines is None:
        lines = queue.Queue()
        process._line_queue = lines
        process.lines_seen = []

        def pump():
            for line in process.stdout:
                lines.put(line.rstrip("\n"))
            lines.put(None)

        threading.Thread(target=pump, daemon=True).start()
    return lines


def wait_line(process, predicate, timeout=20):
    """Reads |process|'s standard output until a line satisfies |predicate| (returned), the
    output ends or |timeout| seconds pass (HarnessError); every line read is kept in
    process.lines_seen."""
    import queue

    lines = _line_queue(process)
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        try:
            line = lines.get(timeout=max(left, 0.001))
        except queue.Empty:
            raise HarnessError(f"no such line within {timeout} s; seen: {process.lines_seen}")
        if line is None:
            lines.put(None)  # later calls see the end too
            raise HarnessError(f"the output ended; seen: {process.lines_seen}")
        process.lines_seen.append(line)
        if predicate(line):
            return line


class Simulator:
    """The development service simulator (quillon-devserver) on free loopback ports, started
    on |session| (so it ends with it): .web and .push are its "127.0.0.1:port" addresses.

        sim = Simulator(session, bin_dir)
        sim.control("counts", {"enterprise": "demo", "account": "alice",
                               "counts": {"replyCountToMe": 5}})
    """

    def __init__(self, session, bin_dir, *extra):
        self.process = session.start(
            [os.path.join(bin_dir, "quillon-devserver"), "--http", "127.0.0.1:0", "--push",
             "127.0.0.1:0", *extra], stderr=subprocess.DEVNULL)
        line = wait_line(self.process, lambda l: l.startswith("listening "), 20)
        fields = dict(part.split("=", 1) for part in line.split()[1:])
        self.web = fields["http"]
        self.push = fields["push"]
        self.proxy = fields.get("proxy")

    def _call(self, method, path, body=None):
        import json
        import urllib.request

        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"http://{self.web}/_control/{path}", data=data,
                                         method=method)
        # The control interface is on loopback: never through a proxy of the environment.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(request, timeout=10) as answer:
            return json.loads(answer.read().decode())

    def control(self, action, body):
        """POSTs |body| to the control action |action| ("counts", "push", ...)."""
        return self._call("POST", action, body)

    def received(self, since=0):
        """The requests, push messages and proxy requests the simulator received."""
        return self._call("GET", f"received?since={since}")


def scratch_profile(folder, bin_dir, web, account="alice@demo", password="demo123",
                    auto_sign_in=True):
    """The environment of a client that runs on a profile of its own in |folder| (HOME, the
    XDG folders, the machine settings, no session bus), pointed at the simulator's web
    address |web|, with |account| remembered for sign-in (automatic by default), as
    scripts/run prepares it; with account=None nothing is remembered and the client asks."""
    env = {}
    for name in ("home", "config", "cache", "data", "runtime"):
        os.makedirs(os.path.join(folder, name), mode=0o700, exist_ok=True)
    env.update({
        "HOME": os.path.join(folder, "home"),
        "XDG_CONFIG_HOME": os.path.join(folder, "config"),
        "XDG_CACHE_HOME": os.path.join(folder, "cache"),
        "XDG_DATA_HOME": os.path.join(folder, "data"),
        "XDG_RUNTIME_DIR": os.path.join(folder, "runtime"),
        "QUILLON_SYSTEM_PIPE_FOLDER": os.path.join(folder, "runtime", "system"),
        "XDG_STATE_HOME": os.path.join(folder, "home", ".local", "state"),
        "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(folder, "runtime", "no-bus"),
        "QUILLON_MACHINE_HIVE": os.path.join(folder, "machine.db"),
    })
    merged = dict(os.environ, **env)
    subprocess.run([os.path.join(bin_dir, "kesreg"), "set", "machine", "SOFTWARE\\Quillon",
                    "WebServer", f"http://{web}"], env=merged, check=True, capture_output=True)
    if account is None:
        return env
    secret = ("Y|" if auto_sign_in else "N|").encode() + password.encode() + b"\0"
    subprocess.run([os.path.join(bin_dir, "kescred"), "set", "Quillon桌面版", account],
                   input=secret, env=merged, check=True, capture_output=True)
    return env


def _magick(*args):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=60)


def picture_size(path):
    result = _magick("identify", "-format", "%w %h", path)
    if result.returncode != 0:
        raise HarnessError(f"cannot read {path}: {result.stderr.strip()}")
    width, height = result.stdout.split()
    return int(width), int(height)


def compare_pictures(actual, reference, fuzz_percent=20, blur=1.0, max_fraction=0.01,
                     diff_path=None):
    """Compares two pictures the way the eye would: both are blurred by |blur| pixels (glyphs
    hinted a pixel apart then overlap), pixels whose colours differ by more than
    |fuzz_percent| count as different, and at most |max_fraction| of them may differ.
    Returns (matches, message)."""
    size = picture_size(actual)
    if size != picture_size(reference):
        return False, f"size {size} differs from the reference's {picture_size(reference)}"
    with tempfile.TemporaryDirectory() as folder:
        blurred = []
        for index, path in enumerate((actual, reference)):
            out = os.path.join(folder, f"{index}.png")
            result = _magick("convert", path, "-alpha", "off", "-blur", f"0x{blur}", out)
            if result.returncode != 0:
                raise HarnessError(f"cannot blur {path}: {result.stderr.strip()}")
            blurred.append(out)
        result = _magick("compare", "-metric", "AE", "-fuzz", f"{fuzz_percent}%", *blurred,
                         diff_path or "null:")
    try:
        differing = int(float(result.stderr.split()[0]))
    except (IndexError, ValueError):
        raise HarnessError(f"compare failed: {result.stderr.strip()}")
    allowed = int(size[0] * size[1] * max_fraction)
    message = f"{differing} of {size[0] * size[1]} pixels differ (at most {allowed} may)"
    return differing <= allowed, message


def check_picture(actual, reference, output_dir=None, **tolerance):
    """compare_pictures() against |reference|; TAV_UPDATE_REFERENCES=1 writes the reference
    instead. On a mismatch a difference map is written beside |actual| (or into
    |output_dir|). Returns (matches, message)."""
    if os.environ.get("TAV_UPDATE_REFERENCES") == "1":
        shutil.copyfile(actual, reference)
        return True, f"wrote {reference}"
    if not os.path.exists(reference):
        return False, f"no reference {reference} (TAV_UPDATE_REFERENCES=1 writes it)"
    folder = output_dir or os.path.dirname(os.path.abspath(actual))
    diff = os.path.join(folder, os.path.splitext(os.path.basename(actual))[0] + "-diff.png")
    matches, message = compare_pictures(actual, reference, diff_path=diff, **tolerance)
    if matches and os.path.exists(diff):
        os.remove(diff)
    return matches, message if matches else f"{message}; difference map {diff}"


class ClientLog:
    """What the client has logged so far: its log files (Info and above, under the profile's
    "Log" folder) and its standard output and error (Debug lines) in |output|. wait() finds
    an entry that appeared after the last mark(), so that a test can wait for the next one.

        log = ClientLog(profile_env, output_path)
        log.wait("Zim Signed On")
        log.mark()
        ... change something ...
        log.wait("ProcessWithRemindGlobalInfo Time")
    """

    def __init__(self, env, output):
        self.folder = os.path.join(env["XDG_STATE_HOME"], "Quillon", "Log")
        self.output = output
        self._offsets = {}
        self._texts = {}
        self._marks = {}

    def _files(self):
        names = []
        if os.path.isdir(self.folder):
            names = sorted(os.path.join(self.folder, n) for n in os.listdir(self.folder)
                           if n.endswith(".txt"))
        return names + [self.output]

    def _refresh(self):
        for path in self._files():
            try:
                with open(path, "rb") as stream:
                    stream.seek(self._offsets.get(path, 0))
                    data = stream.read()
            except FileNotFoundError:
                continue
            self._offsets[path] = self._offsets.get(path, 0) + len(data)
            text = data.decode("utf-8", errors="replace").replace("\r\n", "\n")
            self._texts[path] = self._texts.get(path, "") + text

    def text(self):
        """Everything logged so far, file by file."""
        self._refresh()
        return "\n".join(self._texts.values())

    def mark(self):
        """Later waits look only at what is logged from now on."""
        self._refresh()
        self._marks = {path: len(text) for path, text in self._texts.items()}

    def find(self, needle):
        """Whether |needle| was logged since the last mark()."""
        self._refresh()
        return any(needle in text[self._marks.get(path, 0):]
                   for path, text in self._texts.items())

    def wait(self, needle, timeout=20):
        """Waits up to |timeout| seconds for |needle| to be logged after the last mark()."""
        deadline = time.monotonic() + timeout
        while not self.find(needle):
            if time.monotonic() > deadline:
                tail = self.text()[-3000:]
                raise HarnessError(f"the client did not log {needle!r} within {timeout} s; "
                                   f"its log ends:\n{tail}")
            time.sleep(0.1)


def stub_browser(folder, env):
    """Makes a program in |folder| the default http and https handler of the profile in
    |env| (its XDG folders, from scratch_profile()), with no system-wide folders to fall back
    on; the program records the arguments it was started with. Returns the function that
    waits for the record (a list of arguments, or None when no browser ran in |timeout|)."""
    program = os.path.join(folder, "browser")
    record = os.path.join(folder, "browser.args")
    with open(program, "w") as stream:
        stream.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \""
                     + record + ".tmp\"\nmv \"" + record + ".tmp\" \"" + record + "\"\n")
    os.chmod(program, 0o700)
    applications = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(applications, exist_ok=True)
    with open(os.path.join(applications, "web.desktop"), "w") as stream:
        stream.write(f"[Desktop Entry]\nType=Application\nName=Web\nExec={program} %u\n")
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as stream:
        stream.write("[Default Applications]\nx-scheme-handler/http=web.desktop;\n"
                     "x-scheme-handler/https=web.desktop;\n")
    none = os.path.join(folder, "none")
    env.update({"XDG_CONFIG_DIRS": none, "XDG_DATA_DIRS": none, "XDG_CURRENT_DESKTOP": ""})

    def recorded(timeout=15):
        deadline = time.monotonic() + timeout
        while not os.path.exists(record):
            if time.monotonic() > deadline:
                return None
            time.sleep(0.1)
        with open(record, "rb") as stream:
            return [a.decode() for a in stream.read().split(b"\0")[:-1]]

    return recorded
