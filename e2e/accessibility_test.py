"""The toolkit's dialogs seen through AT-SPI, as a screen reader sees them: tav-preview
shows a small sign-in form on Xvfb with a private session bus and accessibility bus; the
test finds the dialog and its widgets by role and name in the desktop's tree, and presses,
toggles and edits them through AT-SPI's action and text interfaces.

    python3 e2e/accessibility_test.py BUILD_BIN_DIR
"""

import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from quillon_e2e import HarnessError, Session, missing_programs, wait_line  # noqa: E402

BIN = os.environ.get("QUILLON_BIN", "")
FORM = os.path.join(HERE, "testdata", "form.lua")
TITLE = "Quillon window test"


class AccessibilityTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = missing_programs("Xvfb", "xdotool")
        if missing:
            raise AssertionError(f"missing {missing}: scripts/setup installs them")
        cls.session = Session(accessibility=True)
        import pyatspi  # noqa: F401  (python3-pyatspi)

    @classmethod
    def tearDownClass(cls):
        cls.session.close()

    def setUp(self):
        self.app = self.session.start(
            [os.path.join(BIN, "tav-preview"), "--show", "--for", "60", "--script", FORM])
        wait_line(self.app, lambda line: line.startswith("showing "))
        self.session.wait_window(TITLE)
        self.dialog = self.find_dialog()

    def tearDown(self):
        if self.app.poll() is None:
            self.app.terminate()
            self.app.wait(timeout=15)

    def find_dialog(self, timeout=20):
        import pyatspi

        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            desktop = pyatspi.Registry.getDesktop(0)
            for app in desktop:
                if app is None:
                    continue
                for window in app:
                    if (window is not None and window.getRole() == pyatspi.ROLE_DIALOG and
                            window.name == TITLE):
                        return window
            time.sleep(0.2)
        raise HarnessError(f"no dialog named {TITLE!r} on the accessibility bus")

    def find(self, role, name):
        import pyatspi

        for child in self.dialog:
            if child.getRole() == role and child.name == name:
                return child
        seen = [(c.getRoleName(), c.name) for c in self.dialog]
        self.fail(f"no {role} named {name!r}; the dialog has {seen}")

    def wait_field(self, name, timeout=15):
        """The open typing field named |name|: a text in a window other than the dialog."""
        import pyatspi

        app = self.dialog.getApplication()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for window in app:
                if window is None or window.getRole() == pyatspi.ROLE_DIALOG:
                    continue
                for child in window:
                    if child.getRole() == pyatspi.ROLE_TEXT and child.name == name:
                        return child
            time.sleep(0.1)
        self.fail(f"no open field named {name!r}")

    def expect_line(self, line):
        wait_line(self.app, lambda seen: seen == line, 15)

    def do(self, accessible, action):
        actions = accessible.queryAction()
        names = [actions.getName(i) for i in range(actions.nActions)]
        self.assertIn(action, names)
        self.assertTrue(actions.doAction(names.index(action)))

    def test_the_widgets_are_found_by_role_and_name(self):
        import pyatspi

        expected = [
            (pyatspi.ROLE_LABEL, "Sign in"),
            (pyatspi.ROLE_PUSH_BUTTON, "Close"),  # an image button: named by its tooltip
            (pyatspi.ROLE_IMAGE, "Notice"),
            (pyatspi.ROLE_PASSWORD_TEXT, "Password"),
            (pyatspi.ROLE_CHECK_BOX, "Remember me"),
            (pyatspi.ROLE_LINK, "Help"),
            (pyatspi.ROLE_PUSH_BUTTON, "OK"),
        ]
        for role, name in expected:
            with self.subTest(name=name):
                self.find(role, name)
        account = self.find(pyatspi.ROLE_TEXT, "Account")
        self.assertTrue(account.getState().contains(pyatspi.STATE_EDITABLE))
        ok = self.find(pyatspi.ROLE_PUSH_BUTTON, "OK")
        extents = ok.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        self.assertEqual((extents.width, extents.height), (80, 25))

    def test_actions_and_text_reach_the_widgets(self):
        import pyatspi

        remember = self.find(pyatspi.ROLE_CHECK_BOX, "Remember me")
        self.assertFalse(remember.getState().contains(pyatspi.STATE_CHECKED))
        self.do(remember, "Toggle")
        self.expect_line("command remember Checked")
        self.assertTrue(remember.getState().contains(pyatspi.STATE_CHECKED))

        # Taking the focus opens the edit's typing field, a window of its own that assistive
        # technology meets under the edit's name.
        account = self.find(pyatspi.ROLE_TEXT, "Account")
        self.do(account, "SetFocus")
        field = self.wait_field("Account")
        self.assertTrue(account.getState().contains(pyatspi.STATE_FOCUSED))
        self.assertTrue(account.queryEditableText().setTextContents("alice@demo"))
        self.expect_line("command account TextEditing alice@demo")
        self.assertEqual(account.queryText().getText(0, -1), "alice@demo")
        self.assertEqual(field.queryText().getText(0, -1), "alice@demo")

        self.do(self.find(pyatspi.ROLE_PUSH_BUTTON, "OK"), "Press")
        self.expect_line("command ok Click")
        self.expect_line("ended 1")

    def test_the_pointer_clicks_a_widget_found_by_name(self):
        import pyatspi

        help_link = self.session.find_accessible(TITLE, pyatspi.ROLE_LINK, "Help")
        self.session.click_accessible(help_link)
        self.expect_line("command help Click")
        self.session.click_accessible(
            self.session.find_accessible(TITLE, pyatspi.ROLE_PUSH_BUTTON, "Close"))
        self.expect_line("ended 2")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        BIN = sys.argv.pop(1)
    unittest.main()
