"""What pages are told about their permissions: Notification.permission in the
window and in a worker and navigator.permissions.query agree with each other
and with what a request gets (the client refuses notifications and location),
before a request and after one, with a user gesture and without."""

import unittest

from harness import start_on_workspace, wait_until

# Every answer a page can read, from the window and from a dedicated worker.
ANSWERS = r"""
const source = `postMessage(typeof Notification === "function" ? Notification.permission : "no API")`;
const worker = new Worker(URL.createObjectURL(new Blob([source], { type: "text/javascript" })));
const inWorker = await new Promise((resolve) => {
  worker.onmessage = (event) => resolve(event.data);
  worker.onerror = (event) => resolve("worker failed: " + event.message);
});
worker.terminate();
const query = async (name) => (await navigator.permissions.query({ name })).state;
return { window: Notification.permission, worker: inWorker, notifications: await query("notifications"),
         geolocation: await query("geolocation") };
"""

# Notification.permission for each state that permissions.query reports.
AS_PERMISSION = {"prompt": "default", "denied": "denied", "granted": "granted"}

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


class PermissionAnswers(unittest.TestCase):
    def setUp(self):
        self.server, self.client, self.page = start_on_workspace("permissions")
        self.addCleanup(self.client.stop)

    def assert_agree(self, when):
        answers = self.page.run(ANSWERS)
        self.assertEqual(answers["window"], answers["worker"], f"{when}: {answers}")
        self.assertEqual(answers["window"], AS_PERMISSION[answers["notifications"]], f"{when}: {answers}")
        self.assertNotEqual(answers["notifications"], "granted", f"{when}: {answers}")
        self.assertNotEqual(answers["geolocation"], "granted", f"{when}: {answers}")
        return answers

    def test_every_answer_agrees_before_and_after_requests(self):
        self.assert_agree("before any request")

        asked = self.page.run("return await Notification.requestPermission();")
        self.assertEqual(asked, "denied")
        self.assert_agree("after a request without a gesture")

        x, y = self.page.run(ASKING_BUTTON)
        self.client.click(x, y)
        self.assertEqual(wait_until(lambda: self.page.run("return window.asked || null;"), 20,
                                    "the answer to the request made with a click"), "denied")
        answers = self.assert_agree("after a request with a gesture")
        self.assertEqual(answers["notifications"], "denied", "a request was refused, and the page may know it")

        self.assertEqual(self.page.run(LOCATION), "denied")
        answers = self.assert_agree("after a location request")
        self.assertEqual(answers["geolocation"], "denied")


if __name__ == "__main__":
    unittest.main()
