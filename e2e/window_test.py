"""The window harness against a real X server: tav-preview shows a small sign-in form in
its own window on Xvfb; the test finds the window by its title, clicks, types and presses
keys as a person would, and compares what the screen shows with reference pictures.

    python3 e2e/window_test.py BUILD_BIN_DIR
"""

import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from quillon_e2e import (  # noqa: E402
    Session, Simulator, check_picture, missing_programs, scratch_profile, wait_line)

BIN = os.environ.get("QUILLON_BIN", "")
FORM = os.path.join(HERE, "testdata", "form.lua")
REFERENCES = os.path.join(HERE, "references")
TITLE = "Quillon window test"

# Where the form's widgets are, in window coordinates (see testdata/form.lua).
ACCOUNT = (84 + 120, 56 + 13)
REMEMBER = (84 + 8, 128 + 8)
CLOSE = (360 - 8 - 17, 8)


class WindowHarnessTest(unittest.TestCase):
    def setUp(self):
        missing = missing_programs("Xvfb", "xdotool", "import", "compare")
        if missing:
            self.fail(f"missing programs {missing}: scripts/setup installs them")
        self.out = tempfile.mkdtemp(prefix="quillon-window-test-")
        self.session = Session()
        self.addCleanup(self.session.close)
        self.app = self.session.start(
            [os.path.join(BIN, "tav-preview"), "--show", "--for", "60", "--script", FORM])
        wait_line(self.app, lambda line: line.startswith("showing "))
        self.window = self.session.wait_window(TITLE)

    def expect_line(self, line, timeout=15):
        wait_line(self.app, lambda seen: seen == line, timeout)

    def expect_picture(self, name):
        time.sleep(0.3)  # the last redraw reaches the screen
        shot = self.session.screenshot(os.path.join(self.out, name), self.window)
        matches, message = check_picture(shot, os.path.join(REFERENCES, name))
        self.assertTrue(matches, f"{name}: {message}")

    def test_typing_clicking_and_enter_reach_the_form(self):
        self.assertEqual(self.session.geometry(self.window)[2:], (360, 250))
        self.expect_picture("form-empty.png")

        self.session.click(self.window, *ACCOUNT)
        self.session.type("alice@demo")
        self.expect_line("command account TextEditing alice@demo")
        self.session.key("Tab")  # to the password edit, whose field opens at once
        self.session.type("demo123")
        self.expect_line("command password TextEditing demo123")
        self.session.click(self.window, *REMEMBER)
        self.expect_line("command remember Checked")
        self.expect_picture("form-filled.png")

        self.session.key("Return")  # the default key of the open field: "ok"
        self.expect_line("command ok Click")
        self.expect_line("ended 1")
        self.assertEqual(self.app.wait(timeout=15), 0)

    def test_the_clipboard_carries_text_between_the_fields(self):
        self.session.click(self.window, *ACCOUNT)
        self.session.type("bob@demo")
        self.expect_line("command account TextEditing bob@demo")
        self.session.key("ctrl+a", "ctrl+c", "Tab")
        self.session.key("ctrl+v")
        self.expect_line("command password TextEditing bob@demo")

    def test_the_close_button_ends_the_dialog_and_its_window_goes(self):
        self.session.click(self.window, *CLOSE)
        self.expect_line("ended 2")
        self.assertEqual(self.app.wait(timeout=15), 0)
        self.assertEqual(self.session.find_windows(TITLE), [])


class SimulatorAndProfileTest(unittest.TestCase):
    """The helpers the client's window tests start from: the simulator on free ports and a
    scratch profile that remembers the demo account."""

    def test_profile_remembers_the_account_and_the_simulator_takes_control_actions(self):
        with Session(xvfb=False) as session, tempfile.TemporaryDirectory() as folder:
            simulator = Simulator(session, BIN)
            env = scratch_profile(folder, BIN, simulator.web)
            merged = dict(os.environ, **env)
            query = subprocess.run([os.path.join(BIN, "kescred"), "query", "Quillon桌面版"],
                                   env=merged, capture_output=True, text=True)
            self.assertEqual(query.stdout.splitlines()[0], "alice@demo")
            server = subprocess.run([os.path.join(BIN, "kesreg"), "query", "machine",
                                     "SOFTWARE\\Quillon", "WebServer"],
                                    env=merged, capture_output=True, text=True)
            self.assertEqual(server.stdout, f"http://{simulator.web}\n")
            answer = simulator.control("counts", {"enterprise": "demo", "account": "alice",
                                                  "counts": {"replyCountToMe": 5}})
            self.assertTrue(answer["ok"])
            self.assertIn("push", simulator.received())


if __name__ == "__main__":
    if len(sys.argv) > 1:
        BIN = sys.argv.pop(1)
    unittest.main()
