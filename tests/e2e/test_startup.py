"""Start-up: a refused configuration ends the process; the web profile persists between runs."""

import unittest

from harness import Client, Server, Settings


class StartUp(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.server.reset()

    def test_unsupported_hosted_url_fails_start_up(self):
        if Settings.bad_url_client is None:
            self.skipTest("no --bad-url-client given")
        status, output = Client(Settings.bad_url_client, name="bad-url").run_to_exit(timeout=60)
        self.assertGreater(status, 0, f"a start-up failure exits with an error status, not a signal:\n{output}")
        self.assertIn("Unsupported Tavik URL", output)
        self.assertEqual(self.server.log(), [], "the refused configuration opened nothing")

    def test_cookie_set_by_the_workspace_survives_a_restart(self):
        first = Client(name="profile-first").start()
        try:
            self.server.wait_load(host="app.tavik.app")
        finally:
            first.stop()
        root = self.server.requests(host="app.tavik.app", path="/")[0]
        self.assertEqual(root["cookie"], "", "a fresh profile has no cookie")
        session = root["set_session"]

        log_since, since = self.server.cursor()
        second = Client(home=first.home, name="profile-second").start()
        try:
            self.server.wait_load(since, host="app.tavik.app")
        finally:
            second.stop()
        root = self.server.requests(log_since, host="app.tavik.app", path="/")[0]
        self.assertIn(f"tavik_session={session}", root["cookie"])


if __name__ == "__main__":
    unittest.main()
