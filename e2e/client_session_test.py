"""The client's session as a person lives it, on Xvfb against the service simulator:

- switching the account from the tray icon's menu (a real XEmbed tray, trayer, holds the
  icon; the icon is right-clicked with the pointer) signs out at the simulator and shows
  the sign-in form; signing in again and leaving through the panel's close button, the
  close-choice dialog and its "exit" choice signs off and ends the client with code 0;
- a second copy started while the first runs shows its message, Enter ends it with code
  0, and the first copy runs on, still signed in;
- with a desktop keyring that takes the Secret Service's name and then never answers
  (silent_secret_service.py on a session bus of the test's own), signing in by hand still
  completes: the credential store gives up on the keyring after a few seconds and keeps
  the credential in its file.

    python3 e2e/client_session_test.py BUILD_BIN_DIR

Every step waits for the client's own log line where there is one.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from quillon_e2e import (  # noqa: E402
    ClientLog, Session, Simulator, check_picture, missing_programs,
    scratch_profile, wait_line)

BIN = os.environ.get("QUILLON_BIN", "")
REFERENCES = os.path.join(HERE, "references")
SYSTEM_PYTHON = "/usr/bin/python3"  # python3-gi is installed for it
TITLE = "Quillon"

SIGN_IN_SIZE = (360, 290)
PANEL_SIZE = (342, 93)
MESSAGE_SIZE = (360, 250)
CLOSE_CHOICE_SIZE = (360, 200)
TRAY_MENU_SIZE = (118, 130)  # four items once signed in

# Window coordinates: the sign-in dialog's enterprise edit and its sign-in button; the
# panel's close button; the close-choice dialog's "exit" choice and its OK button; the tray
# menu's "switch account" item (the second row: inset 2, first row 33 high).
ENTERPRISE_EDIT = (96 + 118, 80 + 13)
SIGN_IN_BUTTON = (96 + 118, 206 + 16)
PANEL_CLOSE = (342 - 9 - 14, 9 + 11)
EXIT_CHOICE = (47 + 40, 83 + 24 + 12)
CLOSE_CHOICE_OK = (360 - 17 - 40, 200 - 19 - 12)
MESSAGE_TEXT = (91 + 60, 80 + 22)
TRAY_SWITCH_ACCOUNT = (59, 2 + 33 + 15)

SIGN_OFF = 0x33  # the push message that signs the client off


class ClientSessionTest(unittest.TestCase):
    def setUp(self):
        missing = missing_programs("Xvfb", "xdotool", "import", "compare")
        if missing:
            self.fail(f"missing programs {missing}: scripts/setup installs them")
        self.folder = tempfile.mkdtemp(prefix="quillon-session-test-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.session = Session()
        self.addCleanup(self.session.close)
        self.simulator = Simulator(self.session, BIN)
        self.output = os.path.join(self.folder, "client.out")

    def start_client(self, env, output=None):
        with open(output or self.output, "w") as stream:
            return self.session.start([os.path.join(BIN, "Quillon")], env=env,
                                      stdout=stream, stderr=subprocess.STDOUT)

    def window_of_size(self, size, timeout=20):
        """The window titled TITLE of |size| (width, height): the client's windows share
        the title."""
        return self.session.window_of_size(TITLE, size, timeout)

    def wait_gone(self, window, timeout=10):
        deadline = time.monotonic() + timeout
        while window in self.session.find_windows(TITLE):
            if time.monotonic() > deadline:
                self.fail(f"window {window} is still shown after {timeout} s")
            time.sleep(0.1)

    def expect_picture(self, window, name, timeout=10):
        """Screenshots |window| until it matches the reference |name| (an animation may
        still run), for at most |timeout| seconds."""
        shot = os.path.join(self.folder, name)
        deadline = time.monotonic() + timeout
        if os.environ.get("TAV_UPDATE_REFERENCES") == "1":
            time.sleep(1.0)  # a new reference is the picture once the animations are done
        while True:
            self.session.screenshot(shot, window)
            matches, message = check_picture(shot, os.path.join(REFERENCES, name))
            if matches or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertTrue(matches, f"{name}: {message}")

    def sign_in_by_hand(self, log):
        dialog = self.window_of_size(SIGN_IN_SIZE)
        self.session.click(dialog, *ENTERPRISE_EDIT)
        self.session.type("demo")
        self.session.key("Tab")
        self.session.type("alice")
        self.session.key("Tab")
        self.session.type("demo123")
        self.session.key("Return")
        log.wait("Zim Signed On, Client ( 1 ), Identity: 1001:alice@demo", timeout=30)

    def sign_offs_since(self, seen):
        received = self.simulator.received(seen)
        log_offs = [r for r in received["requests"] if r["path"] == "/P/Authorize/LogOff"]
        pushes = [m for m in received["push"] if m["direction"] == "in" and
                  m["type"] == SIGN_OFF]
        return log_offs, pushes, received

    def test_switch_account_from_the_tray_then_exit_through_the_close_choice(self):
        if missing_programs("trayer"):
            self.fail("missing program trayer: scripts/setup installs it")
        # The tray first: the client looks for one when it creates its icon. trayer takes
        # the tray selection before it maps its window.
        self.session.start(["trayer", "--edge", "bottom", "--align", "left", "--widthtype",
                            "request", "--height", "24", "--SetDockType", "false",
                            "--SetPartialStrut", "false", "--transparent", "false"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        tray = self.session.wait_window("panel")
        env = scratch_profile(os.path.join(self.folder, "profile"), BIN, self.simulator.web)
        client = self.start_client(env)
        log = ClientLog(env, self.output)
        log.wait("Tray Icon Created")
        log.wait("Zim Signed On, Client ( 1 ), Identity: 1001:alice@demo", timeout=30)
        log.wait("ProcessWithRemindGlobalInfo Time")
        panel = self.window_of_size(PANEL_SIZE)

        # Right-click the icon, the only one in the tray, and choose "switch account".
        seen = self.simulator.received()["last"]
        log.mark()
        # The tray grows from nothing to hold the icon once the icon is docked.
        deadline = time.monotonic() + 10
        while self.session.geometry(tray)[2] < 16:
            self.assertLess(time.monotonic(), deadline, "the icon was not docked in the tray")
            time.sleep(0.1)
        _, _, width, height = self.session.geometry(tray)
        self.session.screenshot(os.path.join(self.folder, "tray.png"), tray)
        self.session.click(tray, width // 2, height // 2, button=3)
        log.wait("Tray Icon Notify, wParam: 1, lParam: 517")
        menu = self.window_of_size(TRAY_MENU_SIZE)
        self.session.screenshot(os.path.join(self.folder, "tray-menu.png"), menu)
        self.session.click(menu, *TRAY_SWITCH_ACCOUNT)
        log.wait("OnTavMenuCommand, Item: 5, Type: 0")
        log.wait("Zim Sign Off")
        log.wait("Sign Out Result: 1, StatusCode: 200")
        log_offs, pushes, _ = self.sign_offs_since(seen)
        self.assertEqual(len(log_offs), 1)
        self.assertEqual(len(pushes), 1)
        self.wait_gone(panel)
        # The sign-in dialog shows its form again, with the remembered account filled in.
        dialog = self.window_of_size(SIGN_IN_SIZE)
        self.expect_picture(dialog, "client-signed-out.png")
        self.assertIsNone(client.poll())

        # Signing in again from the form, then leaving through the panel's close button.
        log.mark()
        self.session.click(dialog, *SIGN_IN_BUTTON)
        # The push session's second connection of the run.
        log.wait("Zim Signed On, Client ( 2 ), Identity: 1001:alice@demo", timeout=30)
        log.wait("ProcessWithRemindGlobalInfo Time")
        panel = self.window_of_size(PANEL_SIZE)
        seen = self.simulator.received()["last"]
        self.session.click(panel, *PANEL_CLOSE)
        choice = self.window_of_size(CLOSE_CHOICE_SIZE)
        self.session.click(choice, *EXIT_CHOICE)
        self.expect_picture(choice, "client-close-choice-exit.png")
        self.session.click(choice, *CLOSE_CHOICE_OK)
        log.wait("Zim Sign Off")
        log.wait("Sign Out Result: 1, StatusCode: 200")
        log.wait("Quillon ends")
        self.assertEqual(client.wait(timeout=30), 0)
        log_offs, pushes, received = self.sign_offs_since(seen)
        self.assertEqual(len(log_offs), 1, json.dumps(received["requests"], indent=1))
        self.assertEqual(len(pushes), 1, json.dumps(received["push"], indent=1))
        self.assertEqual(self.session.find_windows(TITLE), [])

    def test_a_second_copy_shows_its_message_and_leaves_the_first_running(self):
        env = scratch_profile(os.path.join(self.folder, "profile"), BIN, self.simulator.web)
        first = self.start_client(env)
        log = ClientLog(env, self.output)
        log.wait("Zim Signed On, Client ( 1 ), Identity: 1001:alice@demo", timeout=30)
        log.wait("ProcessWithRemindGlobalInfo Time")
        panel = self.window_of_size(PANEL_SIZE)
        seen = self.simulator.received()["last"]

        log.mark()
        second = self.start_client(env, os.path.join(self.folder, "second.out"))
        log.wait("Another copy is running")
        log.wait("Message dialog showing")
        message = self.window_of_size(MESSAGE_SIZE)
        self.expect_picture(message, "client-already-running.png")
        log.wait("The running copy was asked to come forward")
        # Enter, as a person presses it: the dialog has the keyboard once clicked.
        self.session.click(message, *MESSAGE_TEXT)
        self.session.key("Return")
        log.wait("Message dialog closed, result 1")
        self.assertEqual(second.wait(timeout=20), 0)
        self.wait_gone(message)

        # The first copy runs on, signed in, with its panel; nothing was signed off.
        self.assertIsNone(first.poll())
        self.assertIn(panel, self.session.find_windows(TITLE))
        log_offs, pushes, _ = self.sign_offs_since(seen)
        self.assertEqual((log_offs, pushes), ([], []))
        self.assertFalse(log.find("Zim Sign Off"))
        self.assertFalse(log.find("Sign Out Result"))
        # It still answers: a count change reaches it.
        log.mark()
        self.simulator.control("counts", {"enterprise": "demo", "account": "alice",
                                          "counts": {"replyCountToMe": 5}})
        log.wait('"replyCountToMe":5')
        self.assertIsNone(first.poll())

    def test_sign_in_completes_while_the_keyring_never_answers(self):
        runtime = os.path.join(self.folder, "bus")
        os.makedirs(runtime, mode=0o700)
        bus = self.session.start_session_bus(runtime)
        keyring = self.session.start([SYSTEM_PYTHON, os.path.join(HERE,
                                                                  "silent_secret_service.py"),
                                      bus], stderr=subprocess.STDOUT)
        wait_line(keyring, lambda line: line == "ready")
        env = scratch_profile(os.path.join(self.folder, "profile"), BIN, self.simulator.web,
                              account=None)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus
        client = self.start_client(env)
        log = ClientLog(env, self.output)
        log.wait("Sign-in launched")
        self.sign_in_by_hand(log)
        log.wait("ProcessWithRemindGlobalInfo Time")
        self.window_of_size(PANEL_SIZE)
        wait_line(keyring, lambda line: line.startswith("dropped "), timeout=5)
        log.wait("The Secret Service did not answer within 3000 ms")
        log.wait("credentials are kept in")
        # The account is remembered all the same, in the file store.
        store = os.path.join(env["XDG_CONFIG_HOME"], "Quillon", "credentials")
        self.assertTrue(os.path.exists(store), "the credential was not kept")
        self.assertEqual(os.stat(store).st_mode & 0o777, 0o600)
        self.assertIsNone(client.poll())


if __name__ == "__main__":
    if len(sys.argv) > 1:
        BIN = sys.argv.pop(1)
    unittest.main()
