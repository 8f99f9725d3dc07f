"""Notifications with a notification daemon that is slow to answer, or refuses.

The stand-in daemon on the sandbox's session bus holds each Notify for a set
time before it answers (or answers with a D-Bus error), and logs when it got
each call and when it answered, before the answer goes out. The tests judge by
that order: what the client did while the daemon still held a call.
"""

import json
import subprocess
import time
import unittest

from harness import OtherWindow, Settings, start_on_workspace, wait_until

NOTIFICATION_TITLE = "Tavik"
NOTIFICATION_BODY = "You have new activity. Open Tavik to view it."
WINDOW_CONTROLS = "This system uses its own window controls"
HOLD_SECONDS = 8
# The bus's own limit for a call; a daemon that holds a call longer gets a time-out.
BUS_LIMIT_SECONDS = 25
# A notification the client wrongly sends reaches the daemon at once; this is
# how long the tests give one to turn up anyway.
QUIET_SECONDS = 2.5

# The stand-in: org.freedesktop.Notifications answering Notify after a delay,
# with a notification id or with the given D-Bus error. Run by Debian's own
# interpreter, which has python3-dbus and python3-gi.
DAEMON = r"""
import json, sys, time
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib

log_path, delay, error_name, error_message = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]

def log(event, **fields):
    with open(log_path, "a") as log_file:
        log_file.write(json.dumps({"event": event, "time": time.monotonic(), **fields}) + "\n")

class Refused(dbus.DBusException):
    _dbus_error_name = error_name

class Daemon(dbus.service.Object):
    calls = 0

    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "fail"))
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout, reply, fail):
        Daemon.calls += 1
        number = Daemon.calls
        log("received", id=number, args=[str(app), int(replaces), str(icon), str(summary), str(body),
                                         [str(a) for a in actions], sorted(str(k) for k in hints), int(timeout)])
        def answer():
            # Logged before the answer leaves, so nobody can see the answer before the line.
            log("answered", id=number)
            if error_name:
                fail(Refused(error_message))
            else:
                reply(dbus.UInt32(number))
            return False
        GLib.timeout_add(int(delay * 1000), answer)

    @dbus.service.method("org.freedesktop.Notifications", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method("org.freedesktop.Notifications", out_signature="ssss")
    def GetServerInformation(self):
        return ("stand-in", "tests", "1", "1.2")

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
daemon = Daemon(bus, "/org/freedesktop/Notifications")
name = dbus.service.BusName("org.freedesktop.Notifications", bus, do_not_queue=True)
log("ready")
GLib.MainLoop().run()
"""


class StandInDaemon:
    """The stand-in daemon, answering each Notify `delay` seconds after it came in."""

    PYTHON = "/usr/bin/python3"

    def __init__(self, name, delay, error_name="", error_message=""):
        self.log_path = Settings.artifacts / f"{name}.daemon.log"
        self.log_path.write_text("")
        self.process = subprocess.Popen([self.PYTHON, "-c", DAEMON, str(self.log_path), str(delay), error_name,
                                         error_message],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            wait_until(self.ready, 20, "the stand-in daemon on the session bus")
        except BaseException:
            self.stop()
            raise

    def ready(self):
        if self.process.poll() is not None:
            raise AssertionError(f"the stand-in daemon exited: {self.process.stderr.read().decode(errors='replace')}")
        return any(e["event"] == "ready" for e in self.events())

    def events(self):
        return [json.loads(line) for line in self.log_path.read_text().splitlines() if line.endswith("}")]

    def received(self):
        return [e for e in self.events() if e["event"] == "received"]

    def answered(self):
        return [e for e in self.events() if e["event"] == "answered"]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        self.process.stderr.close()


# Page code: starts notify() without waiting for it; the outcome lands in
# window.__notifyCalls[index] when the promise settles.
START_NOTIFY = """window.__notifyCalls = window.__notifyCalls || [];
const index = window.__notifyCalls.length;
window.__notifyCalls.push(null);
__TAVIK_DESKTOP__.notify().then(
  (value) => { window.__notifyCalls[index] = { resolved: value === null ? "null" : typeof value }; },
  (error) => { window.__notifyCalls[index] = { rejected: typeof error === "string" ? error : String(error) }; });
return index;"""


class SlowNotificationDaemon(unittest.TestCase):
    """A fresh client on the workspace page, its window unfocused, for each test."""

    def setUp(self):
        self.server, self.client, self.page = start_on_workspace("slow-notifications")
        self.addCleanup(self.client.stop)
        other = OtherWindow()
        self.addCleanup(other.stop)
        other.activate()
        wait_until(lambda: self.page.run("return document.hasFocus()") is False, 10, "the page to see the focus go")

    def daemon(self, delay, **refusal):
        daemon = StandInDaemon(self.id().rsplit(".", 1)[-1], delay, **refusal)
        self.addCleanup(daemon.stop)
        return daemon

    def start_notify(self):
        return self.page.run(START_NOTIFY)

    def notify_calls(self):
        return self.page.run("return window.__notifyCalls")

    def settled(self, index, timeout, what):
        return wait_until(lambda: self.notify_calls()[index], timeout, what)

    def test_commands_are_answered_while_the_daemon_holds_the_notification(self):
        daemon = self.daemon(HOLD_SECONDS)
        self.start_notify()
        wait_until(daemon.received, 10, "the Notify call at the daemon")

        # The page's 15 s wait for its answer is only a guard; the order is the test.
        outcome = self.page.run("""try { await __TAVIK_DESKTOP__.windowAction("close"); return "resolved"; }
                                   catch (error) { return error; }""")
        calls = self.notify_calls()
        held = daemon.answered() == []
        self.assertEqual(outcome, WINDOW_CONTROLS)
        self.assertTrue(held, "the command was answered while the daemon still held the Notify")
        self.assertEqual(calls, [None], "the notification waits for the daemon")
        self.assertTrue(self.client.running(), "the window was not closed")

        self.assertEqual(self.settled(0, HOLD_SECONDS + BUS_LIMIT_SECONDS, "the notification's answer"),
                         {"resolved": "null"})
        self.assertEqual(len(daemon.answered()), 1)

    def test_two_calls_a_second_apart_show_one_notification(self):
        daemon = self.daemon(HOLD_SECONDS)
        self.start_notify()
        received = wait_until(daemon.received, 10, "the Notify call at the daemon")
        self.assertEqual(received[0]["args"],
                         ["Tavik", 0, "", NOTIFICATION_TITLE, NOTIFICATION_BODY, [], [], -1])
        time.sleep(1)
        self.start_notify()

        # The second finds the first in flight: it shows nothing and succeeds
        # without waiting for the daemon.
        self.assertEqual(self.settled(1, 15, "the second call's answer"), {"resolved": "null"})
        first_open = self.notify_calls()[0] is None
        held = daemon.answered() == []
        self.assertTrue(first_open and held, "the second call settled while the first still waited on the daemon")

        self.assertEqual(self.settled(0, HOLD_SECONDS + BUS_LIMIT_SECONDS, "the first call's answer"),
                         {"resolved": "null"})
        self.assertEqual(len(daemon.answered()), 1, "the first call settled after the daemon answered")
        time.sleep(QUIET_SECONDS)
        self.assertEqual(len(daemon.received()), 1, "exactly one notification")

    def test_a_refused_notification_rejects_with_the_error_and_frees_the_slot(self):
        name, message = "test.Notifications.Refused", "no notifications today"
        daemon = self.daemon(0, error_name=name, error_message=message)
        expected = {"rejected": f"GDBus.Error:{name}: {message}"}

        self.start_notify()
        self.assertEqual(self.settled(0, 15, "the first call's answer"), expected)
        # A failed show starts no spacing: the next call goes to the daemon at once.
        self.start_notify()
        self.assertEqual(self.settled(1, 15, "the second call's answer"), expected)
        self.assertEqual(len(daemon.received()), 2)


if __name__ == "__main__":
    unittest.main()
