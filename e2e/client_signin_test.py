"""The client as a person uses it, on Xvfb against the service simulator: a profile that
remembers no account, so the sign-in dialog asks; the accounts and the password are typed
and Enter pressed; the panel shows the counts; a count changed on the simulator reaches the
badge with a reminder sound; a badge click opens the single-sign-on address in the default
browser (a stub that records it); the menu's exit signs off at the simulator.

    python3 e2e/client_signin_test.py BUILD_BIN_DIR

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
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from quillon_e2e import (  # noqa: E402
    ClientLog, Session, Simulator, check_picture, compare_pictures,
    missing_programs, scratch_profile, stub_browser)

BIN = os.environ.get("QUILLON_BIN", "")
REFERENCES = os.path.join(HERE, "references")
TITLE = "Quillon"

# Window coordinates of the sign-in dialog's enterprise account edit and of the panel's
# reply button, its menu opener and the menu's exit item.
ENTERPRISE_EDIT = (96 + 118, 80 + 13)
REPLY_BUTTON = (79 + 41 + 15, 45 + 5 + 13)
REPLY_BADGE = (79 + 59, 45, 20, 18)  # left, top, width, height
MENU_OPENER = (66 + 8, 22 + 8)
MENU_EXIT = (50, 87)

SIGN_IN_SIZE = (360, 290)
PANEL_SIZE = (342, 93)
MENU_SIZE = (118, 105)


class ClientSignInTest(unittest.TestCase):
    def setUp(self):
        missing = missing_programs("Xvfb", "xdotool", "import", "compare")
        if missing:
            self.fail(f"missing programs {missing}: scripts/setup installs them")
        self.folder = tempfile.mkdtemp(prefix="quillon-client-test-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.session = Session()
        self.addCleanup(self.session.close)
        self.simulator = Simulator(self.session, BIN)
        self.env = scratch_profile(os.path.join(self.folder, "profile"), BIN,
                                   self.simulator.web, account=None)
        self.browser = stub_browser(self.folder, self.env)
        output = os.path.join(self.folder, "client.out")
        with open(output, "w") as stream:
            self.client = self.session.start([os.path.join(BIN, "Quillon")], env=self.env,
                                             stdout=stream, stderr=subprocess.STDOUT)
        self.log = ClientLog(self.env, output)

    def window_of_size(self, size, timeout=20):
        """The window titled TITLE of |size| (width, height): the client's windows share
        the title."""
        return self.session.window_of_size(TITLE, size, timeout)

    def expect_picture(self, window, name, timeout=10):
        """Screenshots |window| until it matches the reference |name| (an animation may
        still run), for at most |timeout| seconds; returns the reply badge of the match."""
        shot = os.path.join(self.folder, name)
        deadline = time.monotonic() + timeout
        if os.environ.get("TAV_UPDATE_REFERENCES") == "1":
            # A new reference is the picture once it holds still.
            previous = os.path.join(self.folder, "previous-" + name)
            self.session.screenshot(previous, window)
            while time.monotonic() < deadline:
                time.sleep(0.5)
                self.session.screenshot(shot, window)
                if compare_pictures(shot, previous, fuzz_percent=0, blur=0.1,
                                    max_fraction=0)[0]:
                    break
                shutil.copyfile(shot, previous)
        while True:
            self.session.screenshot(shot, window)
            matches, message = check_picture(shot, os.path.join(REFERENCES, name))
            if matches:
                matches, message = self.reply_badge_matches(name)
            if matches or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertTrue(matches, f"{name}: {message}")
        return self.reply_badge(shot, "badge-" + name)

    def reply_badge(self, picture, name):
        """The reply badge cut out of |picture| into a file of the test named |name|."""
        out = os.path.join(self.folder, name)
        left, top, width, height = REPLY_BADGE
        subprocess.run(["convert", picture, "-crop", f"{width}x{height}+{left}+{top}",
                        "+repage", out], check=True, capture_output=True, timeout=30)
        return out

    def reply_badge_matches(self, name):
        """Whether the reply badge of the screenshot |name| is the reference's: a changed
        digit is too small a part of the whole panel to count, so the badge is compared on
        its own, more strictly."""
        actual = self.reply_badge(os.path.join(self.folder, name), "badge-" + name)
        expected = self.reply_badge(os.path.join(REFERENCES, name), "badge-reference-" + name)
        matches, message = compare_pictures(actual, expected, blur=0.5, max_fraction=0.01)
        return matches, f"the reply badge: {message}"

    def test_sign_in_by_hand_counts_badge_click_and_exit(self):
        # The dialog asks: nothing is remembered.
        self.log.wait("Sign-in launched")
        dialog = self.window_of_size(SIGN_IN_SIZE)
        self.assertFalse(self.log.find("Login Response"))

        self.session.click(dialog, *ENTERPRISE_EDIT)
        self.session.type("demo")
        self.session.key("Tab")
        self.session.type("alice")
        self.session.key("Tab")
        self.session.type("demo123")
        self.session.key("Return")

        self.log.wait('Login Response, Json: {"message":"","success":true')
        self.log.wait("Zim Signed On, Client ( 1 ), Identity: 1001:alice@demo")
        self.log.wait("ProcessWithRemindGlobalInfo Time")
        login = [r for r in self.simulator.received()["requests"]
                 if r["path"] == "/P/Authorize/Login"]
        self.assertEqual(len(login), 1)
        self.assertEqual(login[0]["form"]["enterprise"], "demo")
        self.assertEqual(login[0]["form"]["account"], "alice")
        panel = self.window_of_size(PANEL_SIZE)
        self.assertEqual(self.session.find_windows(TITLE).count(dialog), 0,
                         "the sign-in dialog stays on the screen after signing in")
        three = self.expect_picture(panel, "client-panel.png")

        # The simulator announces a change: the client polls at once, the reply badge grows
        # from 3 to 5, and the panel asks for the notification sound and comes to the front.
        self.log.mark()
        answer = self.simulator.control("counts", {"enterprise": "demo", "account": "alice",
                                                   "counts": {"replyCountToMe": 5}})
        self.assertEqual(answer, {"notified": 1, "ok": True})
        self.log.wait("ChangeRemind")
        self.log.wait('"replyCountToMe":5')
        self.log.wait("Reminder sound Asset/notification.wav, panel raised")
        five = self.expect_picture(panel, "client-panel-replies-5.png")
        self.assertFalse(compare_pictures(three, five, blur=0.5, max_fraction=0.01)[0],
                         "the reply badge looks the same with 3 and 5")

        # A click on the reply button opens its page through the single-sign-on address.
        self.log.mark()
        self.session.click(panel, *REPLY_BUTTON)
        self.log.wait("Open URL in Browser: ")
        args = self.browser()
        self.assertIsNotNone(args, "the default browser did not run")
        self.assertEqual(len(args), 1, args)
        url = urllib.parse.urlsplit(args[0])
        self.assertEqual((url.scheme, url.netloc, url.path),
                         ("http", self.simulator.web, "/Sso/RedirectUrl"))
        query = dict(urllib.parse.parse_qsl(url.query))
        self.assertEqual({k: query.get(k) for k in ("ea", "ei", "sou", "rurl")},
                         {"ea": "demo", "ei": "1001", "sou": "3", "rurl": "3"})
        for field in ("dev", "tid", "ticket"):
            self.assertTrue(query.get(field), f"{field} is empty in {args[0]}")
        # The address works in a browser: the simulator accepts the ticket it carries.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(args[0], timeout=10) as page:
            self.assertEqual(page.status, 200)
            self.assertIn("page 3 for 李爱丽 (alice@demo)", page.read().decode())

        # Exit from the panel's menu: the client signs off at the simulator and ends.
        seen = self.simulator.received()["last"]
        self.session.click(panel, *MENU_OPENER)
        menu = self.window_of_size(MENU_SIZE)
        self.session.click(menu, *MENU_EXIT)
        self.log.wait("Zim Sign Off")
        self.log.wait("Sign Out Result: 1, StatusCode: 200")
        self.log.wait("Quillon ends")
        self.assertEqual(self.client.wait(timeout=30), 0)
        received = self.simulator.received(seen)
        paths = [r["path"] for r in received["requests"]]
        self.assertIn("/P/Authorize/LogOff", paths)
        sign_offs = [m for m in received["push"] if m["direction"] == "in" and m["type"] == 0x33]
        self.assertEqual(len(sign_offs), 1, json.dumps(received["push"], indent=1))
        self.assertEqual(self.session.find_windows(TITLE), [])


if __name__ == "__main__":
    if len(sys.argv) > 1:
        BIN = sys.argv.pop(1)
    unittest.main()
