"""The client as a screen reader sees it, over AT-SPI on Xvfb against the service simulator:
the sign-in dialog's edits and button are found by role and name, the user signs in with
them (pointer and keyboard on the edits, the button pressed through its AT-SPI action), and
the panel's badges are then found by role and name, with the counts as their names, and the
buttons they belong to by what they count, with the counts as their descriptions.

    python3 e2e/client_accessibility_test.py BUILD_BIN_DIR
"""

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
    ClientLog, HarnessError, Session, Simulator, missing_programs, scratch_profile,
    stub_browser)

BIN = os.environ.get("QUILLON_BIN", "")
TITLE = "Quillon"


class ClientAccessibilityTest(unittest.TestCase):
    def setUp(self):
        missing = missing_programs("Xvfb", "xdotool")
        if missing:
            self.fail(f"missing programs {missing}: scripts/setup installs them")
        self.folder = tempfile.mkdtemp(prefix="quillon-client-a11y-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.session = Session(accessibility=True)
        self.addCleanup(self.session.close)
        import pyatspi  # noqa: F401  (python3-pyatspi)

        self.simulator = Simulator(self.session, BIN)
        env = scratch_profile(os.path.join(self.folder, "profile"), BIN, self.simulator.web,
                              account=None)
        # The session's own bus, which leads to its accessibility bus.
        del env["DBUS_SESSION_BUS_ADDRESS"], env["XDG_RUNTIME_DIR"]
        self.browser = stub_browser(self.folder, env)
        output = os.path.join(self.folder, "client.out")
        with open(output, "w") as stream:
            self.client = self.session.start([os.path.join(BIN, "Quillon")], env=env,
                                             stdout=stream, stderr=subprocess.STDOUT)
        self.log = ClientLog(env, output)

    def dialogs(self):
        """The client's dialogs on the accessibility bus."""
        import pyatspi

        found = []
        for app in pyatspi.Registry.getDesktop(0):
            for window in app or []:
                if (window is not None and window.getRole() == pyatspi.ROLE_DIALOG and
                        window.name == TITLE):
                    found.append(window)
        return found

    def wait_widgets(self, wanted, timeout=20):
        """The client's dialog that has a child of each (role, name) in |wanted|, and those
        children by (role, name); waits up to |timeout| seconds."""
        deadline = time.monotonic() + timeout
        seen = []
        while time.monotonic() < deadline:
            for dialog in self.dialogs():
                children = {}
                for child in dialog:
                    if child is not None:
                        children.setdefault((child.getRole(), child.name), child)
                seen = sorted((role.value_nick if hasattr(role, "value_nick") else str(role),
                               name) for role, name in children)
                if all(key in children for key in wanted):
                    return dialog, children
            time.sleep(0.2)
        raise HarnessError(f"no dialog {TITLE!r} with {wanted}; last seen {seen}")

    def extents(self, accessible):
        import pyatspi

        box = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return box.x, box.y, box.width, box.height

    def test_sign_in_dialog_and_panel_badges_by_role_and_name(self):
        import pyatspi

        self.log.wait("Sign-in launched")
        enterprise = (pyatspi.ROLE_TEXT, "企业帐号")
        personal = (pyatspi.ROLE_TEXT, "个人帐号")
        password = (pyatspi.ROLE_PASSWORD_TEXT, "密码")
        sign_in = (pyatspi.ROLE_PUSH_BUTTON, "登录")
        dialog, widgets = self.wait_widgets([enterprise, personal, password, sign_in])
        for key in (enterprise, personal, password):
            self.assertTrue(widgets[key].getState().contains(pyatspi.STATE_EDITABLE), key)
        # Where assistive technology says the button is, the dialog draws it (once the
        # dialog has been placed: it is centred after it appears).
        deadline = time.monotonic() + 5
        while True:
            left, top, _, _ = self.session.geometry(self.session.largest_window(TITLE))
            expected = (left + 96, top + 206, 236, 32)
            if self.extents(widgets[sign_in]) == expected or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(self.extents(widgets[sign_in]), expected)

        for key, text in ((enterprise, "demo"), (personal, "alice"), (password, "demo123")):
            self.session.click_accessible(widgets[key])
            self.session.type(text)
        self.assertEqual(widgets[personal].queryText().getText(0, -1), "alice")
        actions = widgets[sign_in].queryAction()
        names = [actions.getName(i) for i in range(actions.nActions)]
        self.assertIn("Press", names)
        self.assertTrue(actions.doAction(names.index("Press")))
        self.log.wait("Zim Signed On, Client ( 1 ), Identity: 1001:alice@demo")
        self.log.wait("ProcessWithRemindGlobalInfo Time")

        # The badges carry the simulator's counts as their names: 2 short messages,
        # 3 replies, 2 mentions, none followed (hidden), 4 to-dos, 2 received.
        badges = [(pyatspi.ROLE_IMAGE, count) for count in ("2", "3", "4")]
        menu = (pyatspi.ROLE_PUSH_BUTTON, "菜单")
        close = (pyatspi.ROLE_PUSH_BUTTON, "关闭")
        panel, widgets = self.wait_widgets(badges + [menu, close])
        left, top, _, _ = self.session.geometry(self.session.largest_window(TITLE))
        shown = sorted((self.extents(child)[0] - left, child.name) for child in panel
                       if child is not None and child.getRole() == pyatspi.ROLE_IMAGE and
                       child.name.isdigit())
        self.assertEqual(shown, [(79 + 18, "2"), (79 + 59, "3"), (79 + 100, "2"),
                                 (79 + 182, "4"), (79 + 223, "2")])

        # The badge row's buttons are named by what they count and say their count in
        # their description.
        counted = {(pyatspi.ROLE_PUSH_BUTTON, "短消息"): "2",
                   (pyatspi.ROLE_PUSH_BUTTON, "回复"): "3",
                   (pyatspi.ROLE_PUSH_BUTTON, "＠我的"): "2",
                   (pyatspi.ROLE_PUSH_BUTTON, "我关注的"): "0",
                   (pyatspi.ROLE_PUSH_BUTTON, "待办"): "4",
                   (pyatspi.ROLE_PUSH_BUTTON, "我收到的"): "2"}
        self.wait_descriptions(counted)
        panel, widgets = self.wait_widgets(list(counted))

        shown = sorted((self.extents(widgets[key])[0] - left, key[1]) for key in counted)
        self.assertEqual([x for x, _ in shown], [79 + 41 * i for i in range(6)])
        self.assertEqual([name for _, name in shown],
                         ["短消息", "回复", "＠我的", "我关注的", "待办", "我收到的"])
        reply = widgets[(pyatspi.ROLE_PUSH_BUTTON, "回复")]

        # A grown count renames its badge and changes its button's description.
        self.simulator.control("counts", {"enterprise": "demo", "account": "alice",
                                          "counts": {"replyCountToMe": 5}})
        panel, widgets = self.wait_widgets([(pyatspi.ROLE_IMAGE, "5")])
        self.assertEqual(self.extents(widgets[(pyatspi.ROLE_IMAGE, "5")])[0] - left, 79 + 59)
        counted[(pyatspi.ROLE_PUSH_BUTTON, "回复")] = "5"
        self.wait_descriptions(counted)

        # The button found by its name is the one that opens the replies: pressing it over
        # AT-SPI opens their page.
        actions = reply.queryAction()
        names = [actions.getName(i) for i in range(actions.nActions)]
        self.assertTrue(actions.doAction(names.index("Press")))
        self.log.wait("Go Navigate RURL: 3")
        args = self.browser()
        self.assertIsNotNone(args, "the default browser did not run")
        self.assertIn("rurl=3", args[0])

    def wait_descriptions(self, wanted, timeout=20):
        """Waits until the client's dialog has a child of each (role, name) of |wanted|
        whose description is the value given for it."""
        deadline = time.monotonic() + timeout
        seen = {}
        while time.monotonic() < deadline:
            for dialog in self.dialogs():
                seen = {(child.getRole(), child.name): child.description for child in dialog
                        if child is not None and (child.getRole(), child.name) in wanted}
                if seen == wanted:
                    return
            time.sleep(0.2)
        self.fail(f"descriptions {seen}, expected {wanted}")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        BIN = sys.argv.pop(1)
    unittest.main()
