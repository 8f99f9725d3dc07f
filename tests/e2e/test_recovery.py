"""Load-failure recovery: the retry view instead of an engine error page, and the way back."""

import subprocess
import time
import unittest

from harness import CONNECT_TEXT, LAUNCH_URL, OFFLINE_TEXT, RETRY_URL, WORKSPACE_URL, Client, Server, accent_bands


def in_retry_view(state):
    return state["href"] == RETRY_URL and state["retryView"] and state["button"] is not None


class RecoveryCase(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.server.reset()
        self.addCleanup(self.server.reset)

    def start_client(self, name):
        client = Client(name=name).start()
        self.addCleanup(client.stop)
        return client

    def try_again(self, client, state):
        """Clicks the retry view's button where the page draws it; returns the workspace page that opens."""
        _, since = self.server.cursor()
        client.click(state["button"]["x"], state["button"]["y"])
        return self.server.wait_load(since, host="app.tavik.app")

    def assert_recovery_text(self, state):
        self.assertEqual(state["status"], CONNECT_TEXT if state["online"] else OFFLINE_TEXT)
        self.assertEqual(state["button"]["text"], "Try again")
        self.assertEqual(state["workspaceUrl"], WORKSPACE_URL)


class LoadFailureRecovery(RecoveryCase):
    def test_unreachable_workspace_shows_the_retry_view_and_try_again_opens_it(self):
        self.server.set_listening(False)
        client = self.start_client("unreachable")
        state = client.wait_page_state(in_retry_view, 20, "the retry view")
        self.assert_recovery_text(state)
        shot = client.screenshot("retry-view")
        self.assertTrue([b for b in accent_bands(shot)[1:] if 38 <= b[1] - b[0] + 1 <= 50],
                        "the Try again button is on screen")
        self.server.set_listening(True)
        workspace = self.try_again(client, state)
        self.assertEqual(workspace.report["href"], WORKSPACE_URL)

    def test_server_errors_go_to_the_retry_view_and_client_errors_are_shown(self):
        client = self.start_client("answers")
        workspace = self.server.wait_load(host="app.tavik.app")

        # 404: an ordinary page; the client shows it.
        self.server.set_root("404")
        _, since = self.server.cursor()
        workspace.send("location.reload()")
        not_found = self.server.wait_load(since, host="app.tavik.app")
        self.assertEqual(not_found.report["status"], 404)
        self.assertEqual(not_found.report["href"], WORKSPACE_URL)

        # 503: never shown; the retry view replaces it.
        self.server.set_root("503")
        log_since, since = self.server.cursor()
        not_found.send("location.reload()")
        state = client.wait_page_state(in_retry_view, 20, "the retry view after a 503")
        self.assert_recovery_text(state)
        self.assertTrue([e for e in self.server.requests(log_since, host="app.tavik.app", path="/")
                         if e["status"] == 503], "the server did answer 503")
        time.sleep(1)
        shown = [r for r in self.server.reports(since) if r["report"].get("event") == "load"]
        self.assertEqual(shown, [], "the 503 page was displayed")

        self.server.set_root("ok")
        workspace = self.try_again(client, state)
        self.assertEqual(workspace.report["status"], 200)

    def test_offline_start_waits_for_the_network_then_opens_the_workspace(self):
        # Without a default route GLib's network monitor, and so the engine, reports "offline".
        route = subprocess.run(["ip", "route", "show", "default"], check=True, capture_output=True,
                               text=True).stdout.split()
        self.assertTrue(route, "the sandbox has a default route")
        restore = ["ip", "route", "replace", *route]
        subprocess.run(["ip", "route", "del", "default"], check=True)
        self.addCleanup(subprocess.run, restore, check=True)
        client = self.start_client("offline")
        state = client.wait_page_state(lambda s: s["button"] is not None, 20, "the offline view")
        self.assertEqual(state["href"], LAUNCH_URL)
        self.assertEqual(state["status"], OFFLINE_TEXT)
        self.assertFalse(state["online"])
        time.sleep(1)
        self.assertEqual(self.server.requests(host="app.tavik.app", path="/"), [], "no attempt while offline")
        _, since = self.server.cursor()
        subprocess.run(restore, check=True)
        workspace = self.server.wait_load(since, host="app.tavik.app")
        self.assertEqual(workspace.report["href"], WORKSPACE_URL)


if __name__ == "__main__":
    unittest.main()
