"""The tray icon: a StatusNotifierItem seen by stand-in watcher and host processes
on the sandbox's session bus, its dbusmenu menu, the XEmbed icon in a stand-in
X11 system tray where no watcher is, and closing the window with and without a
tray that shows the icon.

The stand-ins log what they see as JSON lines; the tests judge by those logs,
by the window manager's view of the window and by the client's exit status.
"""

import json
import re
import subprocess
import time
import unittest
from pathlib import Path

from harness import active_window, scaled, Settings, start_on_workspace, wait_until, window_hidden

REPO = Path(__file__).resolve().parents[2]
# Debian's python3-dbus, python3-gi and python3-xlib belong to the system interpreter.
PYTHON = "/usr/bin/python3"
ITEM_PATH = "/StatusNotifierItem"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
# How long a wrongly handled event gets to show its effect.
QUIET_SECONDS = 2.0
# A D-Bus reply that the stand-in has sent still has to pass the client's main
# loop before a close request that the test sends next through the window manager.
SETTLE_SECONDS = 1.0

# The stand-in StatusNotifierWatcher ("watcher") and host ("host"), after the
# freedesktop.org StatusNotifierItem protocol: the watcher keeps the items and
# hosts registered with it while their bus names have owners and announces
# each change; the host registers itself and stays until it is ended.
STAND_IN = r"""
import json, os, sys
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib

mode, log_path = sys.argv[1], sys.argv[2]
WATCHER = "org.kde.StatusNotifierWatcher"

def log(event, **fields):
    with open(log_path, "a") as log_file:
        log_file.write(json.dumps({"event": event, **fields}) + "\n")

class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = {}
        self.hosts = {}

    def follow(self, table, key, name, gone):
        def changed(owner):
            if not owner and key in table:
                table.pop(key).cancel()
                gone(key)
        table[key] = self.bus.watch_name_owner(name, changed)

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender):
        path_only = service.startswith("/")
        key = str(sender + service if path_only else service)
        log("item", service=key, sender=str(sender))
        self.follow(self.items, key, sender if path_only else service, self.item_gone)
        self.StatusNotifierItemRegistered(key)

    def item_gone(self, key):
        log("item-gone", service=key)
        self.StatusNotifierItemUnregistered(key)

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierHost(self, service, sender):
        log("host", service=str(service))
        self.follow(self.hosts, str(service), service, self.host_gone)
        self.StatusNotifierHostRegistered()

    def host_gone(self, key):
        log("host-gone", service=key)
        self.StatusNotifierHostUnregistered()

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(WATCHER)
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.signal(WATCHER)
    def StatusNotifierHostUnregistered(self):
        pass

    def properties(self):
        return {"RegisteredStatusNotifierItems": dbus.Array(list(self.items), signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(bool(self.hosts)),
                "ProtocolVersion": dbus.Int32(0)}

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v", sender_keyword="sender",
                         async_callbacks=("reply", "fail"))
    def Get(self, interface, name, sender, reply, fail):
        value = self.properties()[str(name)]
        reply(value)
        if name == "IsStatusNotifierHostRegistered":
            log("host-read", sender=str(sender), value=bool(value))

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
if mode == "watcher":
    watcher = Watcher(bus)
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
else:
    name = dbus.service.BusName(f"org.kde.StatusNotifierHost-{os.getpid()}", bus, do_not_queue=True)
    bus.get_object(WATCHER, "/StatusNotifierWatcher").RegisterStatusNotifierHost(
        name.get_name(), dbus_interface=WATCHER)
log("ready")
GLib.MainLoop().run()
"""

# What a host reads of an item: its properties (the icon as size and whether
# its pixels are the default window icon's, as ARGB32 in network byte order)
# and its dbusmenu layout.
PROBE = r"""
import json, sys
import dbus
import gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf

command, name = sys.argv[1], sys.argv[2]
bus = dbus.SessionBus()

def plain(value):
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(value)
    if isinstance(value, (int, float)):
        return int(value)
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    return repr(value)

if command == "props":
    png = sys.argv[3]
    item = bus.get_object(name, "/StatusNotifierItem")
    props = item.GetAll("org.kde.StatusNotifierItem", dbus_interface=dbus.PROPERTIES_IFACE)
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(png)
    width, height, stride = pixbuf.get_width(), pixbuf.get_height(), pixbuf.get_rowstride()
    pixels = pixbuf.get_pixels()
    argb = bytearray()
    for y in range(height):
        row = pixels[y * stride:y * stride + width * 4]
        for x in range(0, width * 4, 4):
            argb += bytes((row[x + 3], row[x], row[x + 1], row[x + 2]))
    out = {k: plain(v) for k, v in props.items() if k not in ("IconPixmap",)}
    out["IconPixmap"] = [{"width": int(w), "height": int(h), "is_default_icon": bytes(data) == bytes(argb)}
                         for w, h, data in props["IconPixmap"]]
    out["default_icon_size"] = [width, height]
    print(json.dumps(out))
elif command == "layout":
    menu = bus.get_object(name, sys.argv[3])
    revision, (root_id, root_props, children) = menu.GetLayout(0, -1, dbus.Array([], signature="s"),
                                                              dbus_interface="com.canonical.dbusmenu")
    print(json.dumps([{"id": int(child[0]), "props": plain(child[1]), "children": len(child[2])}
                      for child in children]))
"""


# A stand-in X11 system tray (freedesktop.org System Tray, XEmbed): owns the
# tray selection of the screen from the top left corner of the screen, docks
# each icon that asks, at 32 x 32, and logs docking and undocking.
XEMBED_TRAY = r"""
import json, sys
from Xlib import X, display
from Xlib.protocol import event

log_path = sys.argv[1]

def log(name, **fields):
    with open(log_path, "a") as log_file:
        log_file.write(json.dumps({"event": name, **fields}) + "\n")

d = display.Display()
d.set_error_handler(lambda *args: None)  # an icon may go at any time
screen = d.screen()
root = screen.root
tray = root.create_window(0, 0, 64, 32, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
                          background_pixel=screen.black_pixel, override_redirect=True,
                          event_mask=X.StructureNotifyMask | X.SubstructureNotifyMask)
tray.map()
selection = d.intern_atom(f"_NET_SYSTEM_TRAY_S{d.get_default_screen()}")
tray.set_selection_owner(selection, X.CurrentTime)
d.sync()
if d.get_selection_owner(selection) != tray:
    sys.exit("the tray selection is taken")
root.send_event(event.ClientMessage(window=root, client_type=d.intern_atom("MANAGER"),
                                    data=(32, [X.CurrentTime, selection, tray.id, 0, 0])),
                event_mask=X.StructureNotifyMask)
d.flush()
opcode = d.intern_atom("_NET_SYSTEM_TRAY_OPCODE")
xembed = d.intern_atom("_XEMBED")
log("ready", window=tray.id)
docked = set()
while True:
    e = d.next_event()
    if e.type == X.ClientMessage and e.client_type == opcode and e.data[1][1] == 0:
        icon = d.create_resource_object("window", e.data[1][2])
        # Back to the root window, not destroyed, when this tray ends.
        icon.change_save_set(X.SetModeInsert)
        icon.reparent(tray, 0, 0)
        icon.configure(width=32, height=32)
        icon.map()
        icon.send_event(event.ClientMessage(window=icon, client_type=xembed,
                                            data=(32, [X.CurrentTime, 0, 0, tray.id, 0])))
        d.flush()
        docked.add(icon.id)
        log("docked", icon=icon.id)
    elif e.type in (X.DestroyNotify, X.ReparentNotify) and e.window.id in docked and e.window.id != tray.id:
        if e.type == X.DestroyNotify or e.parent.id != tray.id:
            docked.discard(e.window.id)
            log("undocked", icon=e.window.id)
"""


# Logs each request to make a window the active one (_NET_ACTIVE_WINDOW, which
# GTK sends to the root window for every presentation of a window): a client
# that watches the root window's substructure hears them as the window manager does.
ACTIVATIONS = r"""
import json, sys
from Xlib import X, display

log_path = sys.argv[1]
d = display.Display()
root = d.screen().root
root.change_attributes(event_mask=X.SubstructureNotifyMask)
active = d.intern_atom("_NET_ACTIVE_WINDOW")
d.sync()
with open(log_path, "a") as log_file:
    log_file.write(json.dumps({"event": "ready"}) + "\n")
while True:
    e = d.next_event()
    if e.type == X.ClientMessage and e.client_type == active:
        with open(log_path, "a") as log_file:
            log_file.write(json.dumps({"event": "activate", "window": e.window.id}) + "\n")
"""

# One dbusmenu EventGroup call carrying `count` "clicked" events for one item.
CLICKS = 200_000
EVENT_GROUP = r"""
import sys
import dbus
name, item, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
menu = dbus.SessionBus().get_object(name, "/MenuBar")
events = dbus.Array([(item, "clicked", dbus.Int32(0, variant_level=1), 0)] * count, signature="(isvu)")
menu.EventGroup(events, dbus_interface="com.canonical.dbusmenu", timeout=120)
"""


class StandIn:
    """One stand-in process (mode "watcher" or "host" on the session bus, "xembed" or
    "activations" on the X server) and its log."""

    counter = 0

    def __init__(self, mode):
        StandIn.counter += 1
        self.log_path = Settings.artifacts / f"tray-{mode}-{StandIn.counter}.log"
        self.log_path.write_text("")
        x_stand_ins = {"xembed": XEMBED_TRAY, "activations": ACTIVATIONS}
        command = [PYTHON, "-c", x_stand_ins[mode]] if mode in x_stand_ins else [PYTHON, "-c", STAND_IN, mode]
        self.process = subprocess.Popen(command + [str(self.log_path)],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        try:
            wait_until(lambda: self.ready(), 20, f"the stand-in {mode}")
        except BaseException:
            self.stop()
            raise

    def ready(self):
        if self.process.poll() is not None:
            raise AssertionError(f"stand-in exited: {self.process.stderr.read().decode(errors='replace')}")
        return any(e["event"] == "ready" for e in self.events())

    def events(self):
        return [json.loads(line) for line in self.log_path.read_text().splitlines()]

    @property
    def window(self):
        """The X window of the "xembed" stand-in."""
        return next(e["window"] for e in self.events() if e["event"] == "ready")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        self.process.stderr.close()


def item_name(client):
    return f"org.kde.StatusNotifierItem-{client.process.pid}-1"


def gdbus_call(destination, path, method, *args, check=True):
    result = subprocess.run(["gdbus", "call", "--session", "--dest", destination, "--object-path", path,
                             "--method", method, "--", *args], capture_output=True, text=True, timeout=30)
    if check and result.returncode != 0:
        raise AssertionError(f"{method} failed: {result.stderr}")
    return result


def probe(*args):
    out = subprocess.run([PYTHON, "-c", PROBE, *args], capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise AssertionError(f"probe {args[0]} failed: {out.stderr}")
    return json.loads(out.stdout)


def wait_registered(watcher, client):
    """The client's item as the watcher registered it; returns the client's unique bus name."""
    name = item_name(client)
    event = wait_until(lambda: next((e for e in watcher.events() if e["event"] == "item" and e["service"] == name),
                                    None), 30, "the item's registration")
    return event["sender"]


def wait_host_read(watcher, sender, value, since=0):
    """Waits until the client has read IsStatusNotifierHostRegistered as `value` (after event number `since`)."""
    wait_until(lambda: any(e["event"] == "host-read" and e["sender"] == sender and e["value"] == value
                           for e in watcher.events()[since:]), 30, f"the client to read host = {value}")
    time.sleep(SETTLE_SECONDS)


def close_from_window_manager(window):
    subprocess.run(["wmctrl", "-i", "-c", window], check=True, timeout=10)


def wait_in_front(window):
    wait_until(lambda: not window_hidden(window) and active_window() == window, 20,
               "the window restored and focused")


def main_window(client):
    """The client's window, not its docked tray icon (also a visible window of the client)."""
    def find():
        windows = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(client.process.pid)],
                                 capture_output=True, text=True, timeout=10).stdout.split()
        large = []
        for window in windows:
            info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True, timeout=10).stdout
            width = re.search(r"Width:\s+(\d+)", info)
            if width and int(width[1]) > 100:
                large.append(window)
        return large[0] if len(large) == 1 else None
    client.window()  # fails at once if the client exited
    return wait_until(find, 30, "the client's main window")


def icon_parent(icon):
    """The parent of an X window, or None once it is gone."""
    info = subprocess.run(["xwininfo", "-tree", "-id", str(icon)], capture_output=True, text=True, timeout=10)
    match = re.search(r"Parent window id: (0x[0-9a-f]+)", info.stdout)
    return int(match[1], 16) if info.returncode == 0 and match else None


def icon_center(icon):
    """Screen coordinates of the middle of a docked XEmbed icon window."""
    info = subprocess.run(["xwininfo", "-id", str(icon)], capture_output=True, text=True, check=True,
                          timeout=10).stdout
    value = lambda label: int(re.search(label + r":\s+(-?\d+)", info)[1])
    return (value("Absolute upper-left X") + value("Width") // 2,
            value("Absolute upper-left Y") + value("Height") // 2)


class TrayWithHost(unittest.TestCase):
    """A watcher and a host are on the bus before the client starts."""

    def setUp(self):
        self.watcher = StandIn("watcher")
        self.addCleanup(self.watcher.stop)
        self.host = StandIn("host")
        self.addCleanup(self.host.stop)
        self.server, self.client, self.workspace = start_on_workspace("tray")
        self.addCleanup(self.client.stop)
        self.window = self.client.window()
        self.sender = wait_registered(self.watcher, self.client)
        wait_host_read(self.watcher, self.sender, True)
        self.name = item_name(self.client)

    def minimise_by_closing(self):
        close_from_window_manager(self.window)
        wait_until(lambda: window_hidden(self.window), 20, "the window to be minimised")
        self.assertTrue(self.client.running())

    def menu_ids(self):
        layout = probe("layout", self.name, "/MenuBar")
        return {entry["props"].get("label"): entry["id"] for entry in layout}

    def test_item_shows_the_id_icon_tooltip_and_a_two_entry_menu(self):
        props = probe("props", self.name, str(REPO / "launch/tavik.png"))
        self.assertEqual(props["Id"], "tavik")
        self.assertEqual(props["ToolTip"][2], "Tavik")
        self.assertEqual(props["Status"], "Active")
        self.assertIs(props["ItemIsMenu"], True)
        self.assertEqual(props["IconPixmap"], [{"width": props["default_icon_size"][0],
                                                "height": props["default_icon_size"][1],
                                                "is_default_icon": True}])
        layout = probe("layout", self.name, props["Menu"])
        self.assertEqual([entry["props"].get("label") for entry in layout], ["Open Tavik", "Quit Tavik"])
        for entry in layout:
            props = entry["props"]
            self.assertIs(props.get("enabled", True), True, entry)
            self.assertIs(props.get("visible", True), True, entry)
            self.assertEqual(props.get("type", "standard"), "standard", entry)
            self.assertNotIn("shortcut", props, entry)
            self.assertNotIn("toggle-type", props, entry)
            self.assertEqual(entry["children"], 0, entry)

    def test_close_minimises_and_open_entry_restores_and_focuses(self):
        self.minimise_by_closing()
        gdbus_call(self.name, "/MenuBar", "com.canonical.dbusmenu.Event", str(self.menu_ids()["Open Tavik"]),
                   "clicked", "<int32 0>", "0")
        wait_in_front(self.window)
        self.assertTrue(self.workspace.answers(), "the workspace page went away")

    def test_thousands_of_clicks_in_one_event_group_present_the_window_once_or_so(self):
        activations = StandIn("activations")
        self.addCleanup(activations.stop)
        self.minimise_by_closing()
        window = int(self.window)
        presented = lambda: len([e for e in activations.events() if e["event"] == "activate" and e["window"] == window])
        sent = subprocess.run([PYTHON, "-c", EVENT_GROUP, self.name, str(self.menu_ids()["Open Tavik"]), str(CLICKS)],
                              capture_output=True, text=True, timeout=180)
        self.assertEqual(sent.returncode, 0, sent.stderr)
        wait_in_front(self.window)
        self.assertTrue(self.workspace.answers(), "the client stopped answering")
        # Until no presentation has come for a while: what a burst leaves behind.
        counts = [presented()]
        while len(counts) < 3 or counts[-1] != counts[-3]:
            time.sleep(QUIET_SECONDS / 2)
            counts.append(presented())
            self.assertLess(len(counts), 60, f"presentations kept coming: {counts}")
        self.assertIn(counts[-1], range(1, 4), "presentations of the window for one burst of clicks")
        self.assertTrue(self.client.running())

    def test_quit_entry_while_minimised_ends_with_status_0_and_takes_the_item_off_the_bus(self):
        self.minimise_by_closing()
        gdbus_call(self.name, "/MenuBar", "com.canonical.dbusmenu.Event", str(self.menu_ids()["Quit Tavik"]),
                   "clicked", "<int32 0>", "0")
        self.assertEqual(self.client.process.wait(scaled(30)), 0, self.client.output())
        wait_until(lambda: any(e["event"] == "item-gone" and e["service"] == self.name
                               for e in self.watcher.events()), 20, "the item to leave the watcher")
        self.client.stop()  # fails on any GLib complaint in its standard error
        self.assertEqual(self.client.output(), "")

    def test_only_activate_brings_the_window_forward(self):
        self.minimise_by_closing()
        for method, args in (("SecondaryActivate", ["0", "0"]), ("ContextMenu", ["0", "0"]),
                             ("Scroll", ["3", "vertical"]), ("Scroll", ["-3", "horizontal"])):
            gdbus_call(self.name, ITEM_PATH, f"{ITEM_INTERFACE}.{method}", *args)
        time.sleep(QUIET_SECONDS)
        self.assertTrue(window_hidden(self.window), "an event other than Activate restored the window")
        gdbus_call(self.name, ITEM_PATH, f"{ITEM_INTERFACE}.Activate", "10", "10")
        wait_in_front(self.window)

    def test_hostile_calls_are_refused_and_change_nothing(self):
        ids = self.menu_ids()
        refused = [
            (self.name, "/MenuBar", "com.canonical.dbusmenu.Event", ["987654", "clicked", "<int32 0>", "0"]),
            (self.name, ITEM_PATH, f"{ITEM_INTERFACE}.Activate", ["not a number", "0"]),
            (self.name, ITEM_PATH, f"{ITEM_INTERFACE}.Quit", []),
            (self.name, ITEM_PATH, "org.freedesktop.DBus.Properties.Set",
             [ITEM_INTERFACE, "Status", "<'NeedsAttention'>"]),
            (self.name, "/elsewhere", f"{ITEM_INTERFACE}.Activate", ["0", "0"]),
        ]
        for destination, path, method, args in refused:
            result = gdbus_call(destination, path, method, *args, check=False)
            self.assertNotEqual(result.returncode, 0, f"{method} {args} was accepted")
        # Accepted by the menu, but no choice: other events and the root item.
        for item_id, event in ((ids["Quit Tavik"], "hovered"), (ids["Quit Tavik"], "opened"), (0, "clicked")):
            gdbus_call(self.name, "/MenuBar", "com.canonical.dbusmenu.Event", str(item_id), event, "<int32 0>",
                       "0", check=False)
        time.sleep(QUIET_SECONDS)
        self.assertTrue(self.client.running(), self.client.output())
        self.assertEqual(probe("props", self.name, str(REPO / "launch/tavik.png"))["Status"], "Active")
        self.assertTrue(self.workspace.answers())


class TrayComingAndGoing(unittest.TestCase):
    def test_host_appearing_and_disappearing_while_the_client_runs(self):
        server, client, workspace = start_on_workspace("tray-later")
        self.addCleanup(client.stop)
        window = client.window()
        # A watcher and host that come after the client: the item registers then.
        watcher = StandIn("watcher")
        self.addCleanup(watcher.stop)
        host = StandIn("host")
        self.addCleanup(host.stop)
        sender = wait_registered(watcher, client)
        wait_host_read(watcher, sender, True)
        close_from_window_manager(window)
        wait_until(lambda: window_hidden(window), 20, "the window to be minimised")
        gdbus_call(item_name(client), ITEM_PATH, f"{ITEM_INTERFACE}.Activate", "0", "0")
        wait_in_front(window)

        # The host goes; the watcher stays: nothing shows the icon any more.
        since = len(watcher.events())
        host.stop()
        wait_host_read(watcher, sender, False, since)
        self.assertTrue(client.running())
        close_from_window_manager(window)
        self.assertEqual(client.process.wait(scaled(30)), 0, client.output())
        client.stop()
        self.assertEqual(client.output(), "")

    def test_watcher_leaving_and_a_new_one_coming(self):
        watcher = StandIn("watcher")
        self.addCleanup(watcher.stop)
        host = StandIn("host")
        self.addCleanup(host.stop)
        server, client, workspace = start_on_workspace("tray-new-watcher")
        self.addCleanup(client.stop)
        window = client.window()
        wait_host_read(watcher, wait_registered(watcher, client), True)
        host.stop()
        watcher.stop()
        # A new watcher with a host: the item registers with it again.
        watcher = StandIn("watcher")
        self.addCleanup(watcher.stop)
        host = StandIn("host")
        self.addCleanup(host.stop)
        wait_host_read(watcher, wait_registered(watcher, client), True)
        close_from_window_manager(window)
        wait_until(lambda: window_hidden(window), 20, "the window to be minimised")
        self.assertTrue(client.running())


def wait_docked(tray):
    """The X window of the client's icon once the stand-in X11 tray has embedded it."""
    return wait_until(lambda: next((e["icon"] for e in tray.events() if e["event"] == "docked"), None), 30,
                      "the icon in the tray")


class XembedTray(unittest.TestCase):
    """An X11 system tray and no StatusNotifierWatcher: the icon goes into the tray."""

    def test_icon_in_the_tray_click_shows_the_window_and_the_menu_quits(self):
        tray = StandIn("xembed")
        self.addCleanup(tray.stop)
        server, client, workspace = start_on_workspace("tray-xembed")
        self.addCleanup(client.stop)
        window = main_window(client)
        icon = wait_docked(tray)
        time.sleep(SETTLE_SECONDS)
        close_from_window_manager(window)
        wait_until(lambda: window_hidden(window), 20, "the window to be minimised")
        self.assertTrue(client.running())
        # A primary click on the icon: the window comes back and the menu opens.
        x, y = icon_center(icon)
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True, timeout=10)
        wait_in_front(window)
        # The menu has the keyboard: the second entry is "Quit Tavik".
        time.sleep(SETTLE_SECONDS)
        subprocess.run(["xdotool", "key", "Down", "Down", "Return"], check=True, timeout=10)
        self.assertEqual(client.process.wait(scaled(30)), 0, client.output())
        client.stop()
        self.assertEqual(client.output(), "")

    def test_tray_leaving_makes_close_end_the_client(self):
        tray = StandIn("xembed")
        self.addCleanup(tray.stop)
        server, client, workspace = start_on_workspace("tray-xembed-gone")
        self.addCleanup(client.stop)
        window = main_window(client)
        icon = wait_docked(tray)
        time.sleep(SETTLE_SECONDS)
        tray.stop()
        # The X server hands the icon back to the root window (or the client drops it) ...
        wait_until(lambda: icon_parent(icon) != tray.window, 20, "the icon to leave the tray")
        # ... and the client hears of it through its own connection.
        time.sleep(SETTLE_SECONDS)
        close_from_window_manager(window)
        self.assertEqual(client.process.wait(scaled(30)), 0, client.output())
        client.stop()
        self.assertEqual(client.output(), "")


if __name__ == "__main__":
    unittest.main()
