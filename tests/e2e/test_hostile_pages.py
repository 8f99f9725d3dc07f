"""Hostile pages against the command channel: malformed messages, and calls made
while the window is between two documents.

No message may crash the client or leave a call unsettled, and a call is
judged by the document that made it, never by the one the window is about to
show.
"""

import json
import time
import unittest

from harness import HANDOFF_TOKEN, evaluate_in_page, start_on_workspace, wait_until

WINDOW_CONTROLS = "This system uses its own window controls"
TOKEN = "Tk-" + "y" * 37 + "_42"
assert len(TOKEN) == 43
# The slow page holds the window between two documents this long; every call
# of a test is made and answered well within it.
SLOW_SECONDS = 10
QUIET_SECONDS = 2.5


def acl(command):
    return f"Command {command} not allowed by ACL"


RAW_SHAPE_NAMES = [
    "null", "true", "number", "array", "empty object", "undefined", "text", "long text", "call as text",
    "secret number", "secret null", "secret true", "secret array", "secret object", "secret surrogate",
    "command number", "command surrogate", "cyclic object", "date",
]
# Values the engine cannot copy out of the page: it never hands such a post to
# the client, and leaves its promise pending (engine behaviour the client cannot
# change; the page's command object refuses them itself, see below).
UNCOPYABLE_SHAPES = ["function", "symbol", "function in args", "deep object"]

# Page code: posts every hostile shape straight to the channel's message
# handler, the way any frame can, and reports how each post settled ("pending"
# if it had not after a few seconds).
RAW_SHAPES = r"""
const handler = window.webkit.messageHandlers.tavik;
const deep = (levels) => { let value = {}; for (let i = 0; i < levels; i++) value = { value }; return value; };
const cyclic = {}; cyclic.self = cyclic;
const call = { command: "desktop_window_action", args: { action: "close" } };
const shapes = {
  "null": null, "true": true, "number": 5, "array": [1, 2], "empty object": {}, "undefined": undefined,
  "text": "{", "long text": "x".repeat(1 << 20), "call as text": JSON.stringify(call),
  "secret number": { ...call, secret: 5 }, "secret null": { ...call, secret: null },
  "secret true": { ...call, secret: true }, "secret array": { ...call, secret: ["x"] },
  "secret object": { ...call, secret: { toString: "x" } }, "secret surrogate": { ...call, secret: "\ud800" },
  "command number": { command: 7, secret: "x" }, "command surrogate": { command: "a\udc00", secret: "x" },
  "function": () => 1, "symbol": Symbol("s"), "function in args": { ...call, args: { action: () => 1 } },
  "deep object": deep(100000), "cyclic object": cyclic, "date": new Date(0),
};
const settle = (value) => {
  let posted;
  try { posted = handler.postMessage(value); } catch (error) { return Promise.resolve({ threw: String(error) }); }
  return Promise.race([
    posted.then((answer) => {
      try { answer = JSON.parse(answer); } catch (error) { return { answered: String(answer) }; }
      return answer.ok ? { resolved: answer.value } : { rejected: answer.error };
    }, (error) => ({ threw: String(error) })),
    agent.sleep(5000).then(() => "pending"),
  ]);
};
const names = Object.keys(shapes);
const outcomes = await Promise.all(names.map((name) => settle(shapes[name])));
return Object.fromEntries(names.map((name, i) => [name, outcomes[i]]));
"""

# The same kinds of values through the page's own command object.
INVOKE_SHAPES = r"""
const deep = (levels) => { let value = {}; for (let i = 0; i < levels; i++) value = { value }; return value; };
const cyclic = {}; cyclic.self = cyclic;
const invoke = (...args) => window.__TAVIK_IPC__.invoke(...args).then(
  (value) => ({ resolved: value }), (error) => ({ rejected: error, type: typeof error }));
return {
  surrogate: await __TAVIK_DESKTOP__.windowAction("a\ud800").then(
    (value) => ({ resolved: value }), (error) => ({ rejected: error, type: typeof error })),
  "surrogate in the name": await invoke("desktop_window_action\udc00", { action: "close" }),
  "function argument": await invoke("desktop_window_action", { action: () => 1 }),
  "function as arguments": await invoke("desktop_window_action", () => 1),
  "symbol argument": await invoke("desktop_window_action", { action: Symbol("s") }),
  "bigint argument": await invoke("desktop_window_action", { action: 1n }),
  "deep arguments": await invoke("desktop_window_action", deep(100000)),
  "cyclic arguments": await invoke("desktop_window_action", cyclic),
  "symbol as name": await invoke(Symbol("s"), {}),
  "number as action": await invoke("desktop_window_action", { action: 5 }),
};
"""


class HostileMessages(unittest.TestCase):
    """Malformed channel messages from the workspace page and from a cross-origin sub-frame."""

    @classmethod
    def setUpClass(cls):
        cls.server, cls.client, cls.workspace = start_on_workspace("hostile-messages")

    @classmethod
    def tearDownClass(cls):
        cls.client.stop()

    def assert_no_shape_is_admitted(self, outcomes, page):
        self.assertTrue(self.client.running(), "the client survived the messages")
        self.assertEqual(set(outcomes), set(RAW_SHAPE_NAMES) | set(UNCOPYABLE_SHAPES))
        for name, outcome in outcomes.items():
            with self.subTest(shape=name):
                if name in UNCOPYABLE_SHAPES:
                    # The engine cannot copy these, so they never reach the client.
                    if outcome == "pending":
                        continue
                else:
                    self.assertNotEqual(outcome, "pending", "every message that reaches the client is answered")
                # Without the secret nothing gets past the channel: a refusal,
                # or the engine's own refusal to copy the value.
                self.assertTrue(set(outcome) <= {"rejected", "threw"}, outcome)
                if "rejected" in outcome:
                    self.assertRegex(outcome["rejected"], r"^Command .* not allowed by ACL$")
        # The page and the channel still work.
        self.assertEqual(page.run("return await __TAVIK_DESKTOP__.windowAction('close').catch((e) => e)"),
                         WINDOW_CONTROLS)

    def test_raw_posts_from_the_top_frame(self):
        self.assert_no_shape_is_admitted(self.workspace.run(RAW_SHAPES, timeout=40), self.workspace)

    def test_raw_posts_from_a_cross_origin_sub_frame(self):
        managed = self.go_to(self.workspace, f"https://acme.tavik.app/auth/land?t={HANDOFF_TOKEN}", "acme.tavik.app")
        self.addCleanup(self.return_to_workspace, managed)
        _, since = self.server.cursor()
        managed.run("""const frame = document.createElement("iframe");
            frame.src = "https://app.tavik.app/frame?serve";
            document.body.append(frame);""")
        frame = self.server.wait_load(since, host="app.tavik.app", frame=True)
        self.assert_no_shape_is_admitted(frame.run(RAW_SHAPES, timeout=40), managed)

    def go_to(self, page, url, host):
        _, since = self.server.cursor()
        page.send(f"location.href = {json.dumps(url)}")
        return self.server.wait_load(since, host=host)

    def return_to_workspace(self, page):
        type(self).workspace = self.go_to(page, "https://app.tavik.app/", "app.tavik.app")

    def test_calls_through_the_command_object_settle_with_a_reason(self):
        outcomes = self.workspace.run(INVOKE_SHAPES, timeout=30)
        self.assertTrue(self.client.running())
        not_json = {"rejected": r"^Command desktop_window_action has arguments that are not JSON data: .+",
                    "type": "string"}
        expected = {
            # An unpaired surrogate no longer costs the call its name: it reaches the command.
            "surrogate": {"rejected": WINDOW_CONTROLS, "type": "string"},
            "surrogate in the name": {"rejected": acl("desktop_window_action\ufffd"), "type": "string"},
            "function argument": not_json,
            "function as arguments": not_json,
            "symbol argument": not_json,
            "bigint argument": not_json,
            "deep arguments": not_json,
            "cyclic arguments": not_json,
            "symbol as name": {"rejected": acl("Symbol(s)"), "type": "string"},
            "number as action": {"rejected": "Command desktop_window_action needs a text argument action",
                                 "type": "string"},
        }
        self.assertEqual(set(outcomes), set(expected))
        for name, want in expected.items():
            with self.subTest(shape=name):
                got = outcomes[name]
                self.assertEqual(got["type"], want["type"], got)
                if want is not_json:
                    self.assertRegex(got["rejected"], want["rejected"])
                else:
                    self.assertEqual(got, want)


# Page code: starts a navigation, then, while it is pending, calls the four
# commands and parks how each settled on window. The old document's own
# requests stop when the navigation starts, so the test reads the answers
# through the inspector rather than from the page's reports.
NAVIGATE_THEN_CALL = """
location.href = %(url)s;
await agent.sleep(1500);
const settle = (promise) => promise.then((value) => ({ resolved: value }),
                                         (error) => ({ rejected: String(error) }));
window.__tavikCalls = {
  signIn: await settle(__TAVIK_DESKTOP__.signIn(%(token)s, %(token)s)),
  cancelSignIn: await settle(__TAVIK_DESKTOP__.cancelSignIn()),
  notify: await settle(__TAVIK_DESKTOP__.notify()),
  windowAction: await settle(__TAVIK_DESKTOP__.windowAction("close")),
};
"""


class CallsBetweenTwoDocuments(unittest.TestCase):
    """Calls made while a navigation is pending are judged by the document still shown."""

    def setUp(self):
        self.server, self.client, self.workspace = start_on_workspace(self.id().rsplit(".", 1)[1])
        self.addCleanup(self.client.stop)
        self.client.activate()  # notify then has nothing to show, whoever may call it

    def go(self, page, url, host):
        _, since = self.server.cursor()
        page.send(f"location.href = {json.dumps(url)}")
        return self.server.wait_load(since, host=host)

    def calls_while_navigating(self, page, url, slow_host, token):
        """The four calls made by `page` after it started navigating to `url`, which
        ends on a slow page of `slow_host`; checked to be made before that page commits."""
        since = len(self.server.log())
        page.send(NAVIGATE_THEN_CALL % {"url": json.dumps(url), "token": json.dumps(token)})
        self.server.wait_request(since=since, host=slow_host, path="/slow")
        def answered():
            shown = evaluate_in_page("({ href: location.href, calls: window.__tavikCalls || null })")
            return shown if shown["calls"] else None
        seen = wait_until(answered, SLOW_SECONDS - 2, "the calls' answers")
        self.assertEqual(seen["href"], page.report["href"], "answered while the old document was shown")
        self.assertFalse(self.server.requests(since, host=slow_host, path="/slow")[0]["done"],
                         "the next document was still on its way")
        return seen["calls"]

    def test_a_managed_page_redirected_to_the_workspace_stays_a_managed_page(self):
        managed = self.go(self.workspace, f"https://acme.tavik.app/auth/land?t={HANDOFF_TOKEN}", "acme.tavik.app")
        browser_before = len(self.server.browser_urls())
        slow = f"https://app.tavik.app/slow?seconds={SLOW_SECONDS}"
        # Through one redirect, and through a chain of them.
        for url in (f"https://acme.tavik.app/redirect?to={slow}",
                    "https://acme.tavik.app/redirect?to=https://app.tavik.app/redirect?to=" + slow):
            with self.subTest(url=url):
                since = self.server.cursor()[1]
                calls = self.calls_while_navigating(managed, url, "app.tavik.app", TOKEN)
                self.assertEqual(calls, {
                    "signIn": {"rejected": acl("desktop_sign_in")},
                    "cancelSignIn": {"rejected": acl("desktop_cancel_sign_in")},
                    "notify": {"resolved": None},
                    "windowAction": {"rejected": WINDOW_CONTROLS},
                })
                arrived = self.server.wait_load(since, host="app.tavik.app", timeout=SLOW_SECONDS + 20)
                self.assertEqual(arrived.report["href"], slow)
                managed = self.go(arrived, "https://acme.tavik.app/", "acme.tavik.app")
        time.sleep(QUIET_SECONDS)
        self.assertEqual(self.server.browser_urls()[browser_before:], [], "no browser opened")

    def test_the_workspace_leaving_for_a_managed_host_is_still_the_workspace(self):
        # The handoff makes acme a host the window may go to; then back to the workspace.
        managed = self.go(self.workspace, f"https://acme.tavik.app/auth/land?t={HANDOFF_TOKEN}", "acme.tavik.app")
        workspace = self.go(managed, "https://app.tavik.app/", "app.tavik.app")
        browser_before = len(self.server.browser_urls())
        since = self.server.cursor()[1]
        # Tokens of the wrong shape: passing the gate and the caller test as the
        # workspace shows as the sign-in's own refusal, with no browser opened.
        calls = self.calls_while_navigating(workspace, f"https://acme.tavik.app/slow?seconds={SLOW_SECONDS}",
                                            "acme.tavik.app", "short")
        self.assertEqual(calls, {
            "signIn": {"rejected": "Invalid Tavik sign-in request"},
            "cancelSignIn": {"resolved": None},
            "notify": {"resolved": None},
            "windowAction": {"rejected": WINDOW_CONTROLS},
        })
        self.server.wait_load(since, host="acme.tavik.app", timeout=SLOW_SECONDS + 20)
        self.assertEqual(self.server.browser_urls()[browser_before:], [], "no browser opened")


if __name__ == "__main__":
    unittest.main()
