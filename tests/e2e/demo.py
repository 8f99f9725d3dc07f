#!/usr/bin/env python3
"""The demo's part inside the workspace sandbox (scripts/demo starts it there).

usage: demo.py CLIENT OUTPUT_DIR

On the caller's display: opens the client on the demo workspace and stays until
the window is closed, printing the URLs handed to the default browser.
Headless (Xvfb): walks through what the client does, writes screenshots to
OUTPUT_DIR and says where they are.

In both, the sandbox's default browser follows the URLs it gets, as a user's
browser would, so "Sign in with your browser" completes a real browser sign-in.
"""

import os
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from harness import LAUNCH_URL, OPENING_TEXT, RETRY_URL, WORKSPACE_URL, Client, Server, wait_until  # noqa: E402


def say(text=""):
    print(text, flush=True)


def interactive(client, server):
    say("The Tavik window is open on your display, showing the demo workspace")
    say(f"({WORKSPACE_URL}, served inside the sandbox). Things to try:")
    say("  - Partner site: a same-window link to another site; the window refuses to leave the workspace.")
    say("  - Release notes: a link for a new window; it goes to the default browser (listed below).")
    say("  - Acme Robotics: a managed workspace, entered through its /auth/land handoff.")
    say("  - Sign in with your browser: the default browser (a stand-in that follows what it is")
    say("    given) signs in at the workspace and comes back to the client's loopback callback.")
    say("Close the window to end the demo.")
    server.set_browser_follows(True)
    client.start()
    shown = visited = 0
    try:
        while client.running():
            urls = server.browser_urls()
            for url in urls[shown:]:
                say(f"  default browser asked to open: {url}")
            shown = len(urls)
            visits = server.browser_visits()
            for visit in visits[visited:]:
                say(f"  default browser ended on {(visit['hops'] or [visit['url']])[-1]}: "
                    f"{visit['status']} {visit['body'][:80]!r}")
            visited = len(visits)
            time.sleep(0.5)
    except KeyboardInterrupt:
        pass
    finally:
        client.stop()


def tour(client, server, out):
    step = iter(range(1, 100))

    def shot(name):
        path = out / f"{name}.png"
        # Give the engine a moment to put the last change on screen.
        time.sleep(1.5)
        client.screenshot(name, path)
        return path

    say("Tavik desktop demo: the client in the workspace sandbox, on a virtual display.")
    say("Every site below is served by the demo workspace server inside the sandbox.\n")

    # Hold the workspace back for a moment, so the launch page can be seen.
    server.set_root("hang")
    client.start()
    client.wait_page_state(lambda s: s["href"] == LAUNCH_URL and s["status"] == OPENING_TEXT, 30, "the launch page")
    path = shot("1-launch-page")
    say(f"{next(step)}. The window opens on the built-in launch page ({LAUNCH_URL}).\n   -> {path}")

    _, since = server.cursor()
    server.set_root("ok")
    workspace = server.wait_load(since, host="app.tavik.app")
    path = shot("2-workspace")
    say(f"{next(step)}. The launch page hands the window to the hosted workspace {WORKSPACE_URL};")
    say(f"   the page sees the desktop bridge (__TAVIK_DESKTOP__.platform = "
        f"{workspace.report['bridgePlatform']!r}) and the launch page is gone from the history.\n   -> {path}")

    log_since, _ = server.cursor()
    client.click(*client.element_center("#partner-site"))
    time.sleep(2)
    stayed = client.page_state()["href"] == WORKSPACE_URL
    fetched = server.requests(log_since, host="elsewhere.test")
    say(f"{next(step)}. Clicking 'Partner site' (https://elsewhere.test/partners, same window): "
        + ("refused; the workspace stays." if stayed and not fetched else "NOT refused."))

    before = len(server.browser_urls())
    client.click(*client.element_center("#release-notes"))
    opened = wait_until(lambda: server.browser_urls()[before:], 15, "the default browser")
    say(f"{next(step)}. Clicking 'Release notes' (a link for a new window): handed to the default browser: {opened[0]}")

    _, since = server.cursor()
    client.click(*client.element_center("#acme-handoff"))
    acme = server.wait_load(since, host="acme.tavik.app")
    path = shot("3-managed-workspace")
    say(f"{next(step)}. Clicking 'Acme Robotics' enters a managed workspace through its handoff URL:")
    say(f"   {acme.report['href']}\n   -> {path}")

    server.set_root("503")
    acme.send(f"location.href = {WORKSPACE_URL!r}")
    state = client.wait_page_state(lambda s: s["href"] == RETRY_URL and s["button"], 30, "the retry view")
    path = shot("4-retry-view")
    say(f"{next(step)}. The workspace answers 503: instead of an error page the window shows the")
    say(f"   launch page's retry view: \"{state['status']}\"\n   -> {path}")

    _, since = server.cursor()
    server.set_root("ok")
    client.click(state["button"]["x"], state["button"]["y"])
    workspace = server.wait_load(since, host="app.tavik.app")
    say(f"{next(step)}. 'Try again' opens the workspace again.")

    server.set_browser_follows(True)
    visits_before = len(server.browser_visits())
    client.click(*client.element_center("#sign-in"))

    def signed_in_or_failed():
        text = workspace.run("return document.getElementById('account').textContent")
        return text if text.startswith(("Signed in", "Sign-in failed")) else None
    account = wait_until(signed_in_or_failed, 60, "the end of the sign-in")
    visit = server.browser_visits()[visits_before]
    path = shot("5-signed-in")
    say(f"{next(step)}. 'Sign in with your browser': the page makes a PKCE challenge (WebCrypto) and calls")
    say("   signIn; the client opens the authorization page in the default browser:")
    say(f"   {visit['url']}")
    say(f"   which sends the browser on to the client's loopback callback {(visit['hops'] or ['(none)'])[-1]}")
    say(f"   where it reads: {visit['body']!r}")
    say(f"   The window comes to the front, the page trades the code and its verifier: \"{account}\"\n   -> {path}")
    client.stop()
    say(f"\nScreenshots: {out}")


def main():
    client_path, out = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    out.mkdir(parents=True, exist_ok=True)
    harness.Settings.client = client_path
    # The client's own output stays in the sandbox's run folder unless something fails.
    harness.Settings.artifacts = Path(os.environ["TAVIK_SANDBOX_DIR"])
    server = Server()
    client = Client(name="demo")
    try:
        if os.environ.get("TAVIK_SANDBOX_HEADLESS") == "0":
            interactive(client, server)
        else:
            tour(client, server, out)
    finally:
        client.stop()


if __name__ == "__main__":
    main()
