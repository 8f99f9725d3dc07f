"""What pages are told about their permissions: the client refuses notifications, location, camera and
microphone, and navigator.permissions.query and Notification.permission say so in the window before any
request and after each one, with a user gesture and without. A worker hears what the engine tells it,
which is never more than the client grants."""

import unittest

from harness import start_on_workspace, wait_until

NAMES = ["geolocation", "camera", "microphone", "notifications"]

# Every answer a page can read, from the window and from a dedicated worker.
ANSWERS = r"""
const ask = async (names) => {
  const out = {};
  for (const name of names) {
    try { out[name] = (await navigator.permissions.query({ name })).state; } catch (e) { out[name] = e.name; }
  }
  out.notification = typeof Notification === "function" ? Notification.permission : "no API";
  return out;
};
const names = %s;
const source = `(${ask})(${JSON.stringify(names)}).then(postMessage)`;
const worker = new Worker(URL.createObjectURL(new Blob([source], { type: "text/javascript" })));
const inWorker = await new Promise((resolve) => {
  worker.onmessage = (event) => resolve(event.data);
  worker.onerror = (event) => resolve("worker failed: " + event.message);
});
worker.terminate();
return { window: await ask(names), worker: inWorker };
""" % NAMES

# A button that asks for notifications when clicked: a request with a user gesture.
ASKING_BUTTON = r"""
const button = document.createElement("button");
button.textContent = "Ask";
button.style.cssText = "position:fixed;left:200px;top:200px;width:160px;height:60px;z-index:99";
button.onclick = () => Notification.requestPermission().then((answer) => { window.asked = answer; });
document.body.append(button);
const r = button.getBoundingClientRect();
return [r.left + r.width / 2, r.top + r.height / 2];
"""

LOCATION = r"""
return await new Promise((resolve) => navigator.geolocation.getCurrentPosition(
  () => resolve("position"), (error) => resolve(error.code === error.PERMISSION_DENIED ? "denied" : "error " + error.code),
  { timeout: 10000 }));
"""

# The sandbox has no camera or microphone: the request fails one way or another, and never succeeds.
MEDIA = r"""
try { await navigator.mediaDevices.getUserMedia({ %s: true }); return "granted"; } catch (e) { return "refused"; }
"""

REFUSED = {name: "denied" for name in NAMES} | {"notification": "denied"}


class PermissionAnswers(unittest.TestCase):
    def setUp(self):
        self.server, self.client, self.page = start_on_workspace("permissions")
        self.addCleanup(self.client.stop)

    def assert_told(self, when):
        answers = self.page.run(ANSWERS)
        self.assertEqual(answers["window"], REFUSED, when)
        self.assertIsInstance(answers["worker"], dict, when)
        self.assertNotIn("granted", answers["worker"].values(), f"{when}: {answers['worker']}")
        return answers["worker"]

    def test_the_window_is_told_each_refusal_before_and_after_requests(self):
        self.assert_told("before any request")

        self.assertEqual(self.page.run(LOCATION), "denied")
        self.assertEqual(self.page.run(MEDIA % "video"), "refused")
        self.assertEqual(self.page.run(MEDIA % "audio"), "refused")
        self.assertEqual(self.page.run("return await Notification.requestPermission();"), "denied")
        self.assert_told("after requests without a gesture")

        x, y = self.page.run(ASKING_BUTTON)
        self.client.click(x, y)
        self.assertEqual(wait_until(lambda: self.page.run("return window.asked || null;"), 20,
                                    "the answer to the request made with a click"), "denied")
        worker = self.assert_told("after a request with a gesture")
        # Once the origin's requests have reached the client, the engine tells workers too.
        self.assertEqual((worker["geolocation"], worker["notifications"], worker["notification"]),
                         ("denied", "denied", "denied"), worker)


if __name__ == "__main__":
    unittest.main()
