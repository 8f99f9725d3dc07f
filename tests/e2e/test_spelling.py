"""Spell checking: a misspelled word typed into a text field gets the spelling
dictionary's suggestions at the top of the context menu, and choosing one puts
it in the word's place. The sandbox's locale has no dictionary of its own, so
this is also the English fallback at work."""

import subprocess
import unittest

from harness import Server, wait_until
from test_everyday import MENU_ITEMS, AccessibleClient

# Clicks the first menu item of the toolkit's menus with this name, over AT-SPI.
CHOOSE_ITEM = r'''
import sys
import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi
wanted = sys.argv[1]
def find(node, depth=0):
    if depth > 14:
        return None
    if node.get_role_name() == "menu item" and node.get_name() == wanted:
        return node
    for i in range(node.get_child_count()):
        found = find(node.get_child_at_index(i), depth + 1)
        if found:
            return found
    return None
desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    item = find(desktop.get_child_at_index(i))
    if item:
        Atspi.Action.do_action(item, 0)
        sys.exit(0)
sys.exit(1)
'''

FIELD = r"""
const field = document.createElement("textarea");
field.id = "spelling";
field.spellcheck = true;
field.style.cssText = "position:fixed;left:100px;top:150px;width:600px;height:80px;padding:0;border:0;" +
  "font:32px monospace;z-index:99";
document.body.append(field);
const r = field.getBoundingClientRect();
return [r.left, r.top];
"""


class Spelling(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.server.reset()
        self.client = AccessibleClient(name="spelling").start()
        self.addCleanup(self.client.stop)
        self.page = self.server.wait_load(host="app.tavik.app")

    def menu_items(self):
        def read():
            out = subprocess.run(["/usr/bin/python3", "-c", MENU_ITEMS], capture_output=True, text=True,
                                 timeout=60).stdout.splitlines()
            return out or None
        return wait_until(read, 30, "the context menu's items", interval=1)

    def test_a_misspelled_word_gets_suggestions_and_choosing_one_replaces_it(self):
        left, top = self.page.run(FIELD)
        self.client.activate()
        self.client.click(left + 300, top + 40)
        wait_until(lambda: self.page.run("return document.activeElement.id === 'spelling';"), 10,
                   "the text field to have the focus")
        subprocess.run(["xdotool", "type", "--delay", "30", "recieve"], check=True, timeout=30)
        wait_until(lambda: self.page.run("return document.activeElement.value;") == "recieve", 10, "the typed word")

        # A right click on the word: the engine selects it and asks the dictionary.
        window_left, window_top, _, _ = self.client.window_geometry()
        subprocess.run(["xdotool", "mousemove", str(window_left + int(left) + 40), str(window_top + int(top) + 20),
                        "click", "3"], check=True, timeout=10)
        try:
            items = self.menu_items()
            self.assertIn("receive", items)
            self.assertLess(items.index("receive"), items.index("Cut") if "Cut" in items else len(items),
                            f"the suggestions lead the menu: {items}")
            chosen = subprocess.run(["/usr/bin/python3", "-c", CHOOSE_ITEM, "receive"], timeout=60)
            self.assertEqual(chosen.returncode, 0, "the suggestion could not be chosen")
        except BaseException:
            subprocess.run(["xdotool", "key", "Escape"], timeout=10)
            raise
        wait_until(lambda: self.page.run("return document.getElementById('spelling').value;") == "receive", 10,
                   "the suggestion in the word's place")
        self.assertTrue(self.client.running())


if __name__ == "__main__":
    unittest.main()
