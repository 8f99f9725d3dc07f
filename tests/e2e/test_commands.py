"""The native commands through the command channel: who may call them and what they answer.

Notifications are observed on a notification daemon stand-in (python3-dbusmock)
on the sandbox's session bus; the window's focus is moved with xdotool between
the client and a small window of another program.
"""

import json
import secrets
import time
import unittest

from harness import (HANDOFF_TOKEN, LAUNCH_URL, Client, NotificationDaemon, OtherWindow, Server, active_window,
                     evaluate_in_page, start_on_workspace, wait_until, window_hidden)

WINDOW_CONTROLS = "This system uses its own window controls"
NOTIFICATION_TITLE = "Tavik"
NOTIFICATION_BODY = "You have new activity. Open Tavik to view it."
SPACING_SECONDS = 5
# A notification the client wrongly shows reaches the daemon before the call
# resolves; this is how long the tests give one to turn up anyway.
QUIET_SECONDS = 2.5
TOKEN = "Tk-" + "x" * 37 + "_99"
assert len(TOKEN) == 43

# The four commands as the bridge calls them: name, argument object.
COMMANDS = [
    ("desktop_window_action", {"action": "close"}),
    ("desktop_notification", None),
    ("desktop_sign_in", {"challenge": TOKEN, "state": TOKEN}),
    ("desktop_cancel_sign_in", None),
]


def acl(command):
    return f"Command {command} not allowed by ACL"


# Page code: how a call settled, with the kind of value the page really got
# (the agent would turn undefined into null, so the page tells them apart).
SETTLE = """const settle = (promise) => promise.then(
  (value) => ({ resolved: value === null ? "null" : typeof value === "string" ? value : typeof value }),
  (error) => ({ rejected: typeof error === "string" ? error : String(error), type: typeof error,
                isError: error instanceof Error }));
"""

# Page code for a sub-frame: posts straight to the channel's message handler,
# the only way in without the top frame's command object. Replies come back as
# the channel's JSON envelope.
RAW_POST = """const raw = async (message) => {
  try {
    const answer = JSON.parse(await window.webkit.messageHandlers.tavik.postMessage(message));
    return answer.ok ? { resolved: answer.value } : { rejected: answer.error };
  } catch (error) {
    return { threw: String(error) };
  }
};
"""


class WorkspaceCommands(unittest.TestCase):
    """One client on the hosted workspace page, with the notification daemon running."""

    @classmethod
    def setUpClass(cls):
        cls.daemon = NotificationDaemon("commands")
        try:
            cls.server, cls.client, cls.workspace = start_on_workspace("commands")
        except BaseException:
            cls.daemon.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.client.stop()
        cls.daemon.stop()

    def call(self, code):
        return self.workspace.run(SETTLE + f"return await settle({code});")

    def test_window_action_is_refused_with_a_plain_string(self):
        window = self.client.window()
        geometry = self.client.window_geometry()
        for action in ("close", "minimize", ""):
            with self.subTest(action=action):
                outcome = self.call(f"__TAVIK_DESKTOP__.windowAction({json.dumps(action)})")
                self.assertEqual(outcome, {"rejected": WINDOW_CONTROLS, "type": "string", "isError": False})
        self.assertTrue(self.client.running(), "the window was not closed")
        self.assertFalse(window_hidden(window), "the window was not minimised")
        self.assertEqual(self.client.window_geometry(), geometry, "the window was not moved or resized")

    def test_cancel_sign_in_with_nothing_pending_resolves_null(self):
        self.assertEqual(self.call("__TAVIK_DESKTOP__.cancelSignIn()"), {"resolved": "null"})

    def test_commands_of_no_group_are_refused_by_the_gate(self):
        names = ["plugin:window|close", "plugin:notification|notify", "plugin:opener|open_url",
                 "plugin:event|listen", "plugin:updater|check", "desktop_sign_ln", "Desktop_sign_in",
                 "DESKTOP_NOTIFICATION", "desktop_window_action ", "desktop-window-action", ""]
        for name in names:
            with self.subTest(name=name):
                outcome = self.call(f"window.__TAVIK_IPC__.invoke({json.dumps(name)}, {{ action: 'close' }})")
                self.assertEqual(outcome, {"rejected": acl(name), "type": "string", "isError": False})

    def test_notification_only_while_unfocused_and_at_most_every_five_seconds(self):
        page, daemon = self.workspace, self.daemon
        notify = "__TAVIK_DESKTOP__.notify()"
        self.addCleanup(self.client.activate)

        # Focused: the user sees the workspace, so nothing is shown. Nothing has
        # been shown before, so the spacing cannot be what holds it back.
        self.client.activate()
        self.assertTrue(page.run("return document.hasFocus()"), "the page sees its window focused")
        self.assertEqual(self.call(notify), {"resolved": "null"})
        time.sleep(QUIET_SECONDS)
        self.assertEqual(daemon.shown(), [], "no notification while the window has the focus")

        # Another program takes the focus; the client sees it lose the focus.
        other = OtherWindow()
        self.addCleanup(other.stop)
        other.activate()
        wait_until(lambda: page.run("return document.hasFocus()") is False, 10, "the page to see the focus go")

        self.assertEqual(self.call(notify), {"resolved": "null"})
        shown = wait_until(daemon.shown, SPACING_SECONDS, "the notification")
        self.assertEqual([(n["title"], n["body"]) for n in shown], [(NOTIFICATION_TITLE, NOTIFICATION_BODY)])
        first = shown[0]["time"]

        self.assertEqual(self.call(notify), {"resolved": "null"})
        # The one check against the clock: the spacing is defined by time.
        self.assertLess(time.time() - first, SPACING_SECONDS, "the second call came within the spacing")
        time.sleep(QUIET_SECONDS)
        self.assertEqual(len(daemon.shown()), 1, "a call within five seconds of the last one shows nothing")

        # Once the spacing has passed, the next call shows one again.
        time.sleep(max(0.0, first + SPACING_SECONDS + 1 - time.time()))
        self.assertEqual(active_window(), other.id, "the other program still has the focus")
        self.assertEqual(self.call(notify), {"resolved": "null"})
        shown = wait_until(lambda: daemon.shown()[1:], SPACING_SECONDS, "the notification after the spacing")
        self.assertEqual([(n["title"], n["body"]) for n in shown], [(NOTIFICATION_TITLE, NOTIFICATION_BODY)])

    def test_calls_from_an_allowed_sub_frame_are_refused(self):
        _, since = self.server.cursor()
        self.workspace.run("""const frame = document.createElement("iframe");
            frame.src = "/frame?serve";
            document.body.append(frame);""")
        frame = self.server.wait_load(since, host="app.tavik.app", frame=True)
        browser_before = len(self.server.browser_urls())
        self.assertEqual(frame.run("return typeof window.__TAVIK_IPC__"), "undefined",
                         "the command object is the top frame's only")
        # The same calls from the top page pass the gate (they reach the
        # commands), so a refusal here is the channel refusing the frame.
        guessed = secrets.token_hex(32)
        for command, args in COMMANDS:
            for label, secret in (("no secret", None), ("guessed secret", guessed), ("empty secret", "")):
                with self.subTest(command=command, secret=label):
                    message = {"command": command, "args": args or {}}
                    if secret is not None:
                        message["secret"] = secret
                    outcome = frame.run(RAW_POST + f"return await raw({json.dumps(message)});")
                    self.assertEqual(outcome, {"rejected": acl(command)})
        time.sleep(QUIET_SECONDS)
        self.assertEqual(self.server.browser_urls()[browser_before:], [], "no browser opened")
        # A frame of the same origin can also reach window.top's command object;
        # that call is the top document's own (same-origin frames may script
        # their parent), so it is not a frame's call the channel could tell apart.


class ManagedWorkspaceCommands(unittest.TestCase):
    """A page of a managed workspace (after its handoff): only the two shell commands pass the gate."""

    @classmethod
    def setUpClass(cls):
        cls.server, cls.client, workspace = start_on_workspace("commands-managed")
        try:
            _, since = cls.server.cursor()
            workspace.send(f"location.href = 'https://acme.tavik.app/auth/land?t={HANDOFF_TOKEN}'")
            cls.managed = cls.server.wait_load(since, host="acme.tavik.app")
        except BaseException:
            cls.client.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.client.stop()

    def call(self, code):
        return self.managed.run(SETTLE + f"return await settle({code});")

    def test_shell_commands_pass_the_gate_and_sign_in_commands_do_not(self):
        self.client.activate()
        browser_before = len(self.server.browser_urls())
        cases = [
            ("__TAVIK_DESKTOP__.windowAction('close')", {"rejected": WINDOW_CONTROLS, "type": "string",
                                                         "isError": False}),
            # Focused window: nothing to show, but the call reached the command.
            ("__TAVIK_DESKTOP__.notify()", {"resolved": "null"}),
            (f"__TAVIK_DESKTOP__.signIn('{TOKEN}', '{TOKEN}')", {"rejected": acl("desktop_sign_in"),
                                                                 "type": "string", "isError": False}),
            ("__TAVIK_DESKTOP__.cancelSignIn()", {"rejected": acl("desktop_cancel_sign_in"), "type": "string",
                                                  "isError": False}),
        ]
        for code, expected in cases:
            with self.subTest(code):
                self.assertEqual(self.call(code), expected)
        time.sleep(QUIET_SECONDS)
        self.assertEqual(self.server.browser_urls()[browser_before:], [], "no browser opened")

    def test_calls_from_a_cross_origin_sub_frame_are_refused(self):
        _, since = self.server.cursor()
        self.managed.run("""const frame = document.createElement("iframe");
            frame.src = "https://app.tavik.app/frame?serve";
            document.body.append(frame);""")
        frame = self.server.wait_load(since, host="app.tavik.app", frame=True)
        reach = frame.run("try { return typeof window.top.__TAVIK_IPC__; } catch (e) { return e.name; }")
        self.assertEqual(reach, "SecurityError", "the top frame's command object is out of the frame's reach")
        # The page shown is the managed one, whose URL passes the gate for this
        # command; only the missing secret refuses the frame.
        message = {"command": "desktop_window_action", "args": {"action": "close"}}
        self.assertEqual(frame.run(RAW_POST + f"return await raw({json.dumps(message)});"),
                         {"rejected": acl("desktop_window_action")})


class LaunchPageCommands(unittest.TestCase):
    """The launch page (a local page, held on screen by a workspace that does not answer)."""

    def setUp(self):
        self.server = Server()
        self.server.reset()
        self.server.set_root("hang")
        self.addCleanup(self.server.set_root, "ok")
        self.client = Client(name="commands-launch").start()
        self.addCleanup(self.client.stop)

    def test_every_command_is_refused_on_the_launch_page(self):
        self.client.wait_page_state(lambda s: s["href"] == LAUNCH_URL, 30, "the launch page")
        browser_before = len(self.server.browser_urls())
        # The launch page cannot report to the server, so the calls are made and
        # read through the inspector: results are parked on window until read
        # (making the calls twice, should the inspector need a second try, is harmless).
        self.assertEqual(evaluate_in_page("typeof window.__TAVIK_IPC__"), "object",
                         "the launch page has the command object, so the calls carry the secret")
        calls = ", ".join(f"[{json.dumps(name)}, {json.dumps(args)}]" for name, args in COMMANDS)
        evaluate_in_page(f"""(() => {{
            window.__tavikTestResults = {{}};
            for (const [name, args] of [{calls}]) {{
              const call = args === null ? window.__TAVIK_IPC__.invoke(name)
                                         : window.__TAVIK_IPC__.invoke(name, args);
              call.then((value) => {{ window.__tavikTestResults[name] = {{ resolved: value }}; }},
                        (error) => {{ window.__tavikTestResults[name] = {{ rejected: error, type: typeof error }}; }});
            }}
            return true;
          }})()""")

        def all_answered():
            results = evaluate_in_page("window.__tavikTestResults")
            return results if len(results) == len(COMMANDS) else None
        results = wait_until(all_answered, 15, "the launch page's four answers")
        self.assertEqual(results, {name: {"rejected": acl(name), "type": "string"} for name, _ in COMMANDS})
        time.sleep(QUIET_SECONDS)
        self.assertEqual(self.server.browser_urls()[browser_before:], [], "no browser opened")


if __name__ == "__main__":
    unittest.main()
