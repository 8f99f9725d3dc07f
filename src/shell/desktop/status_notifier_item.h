// The tray icon as a StatusNotifierItem (freedesktop.org / KDE) on the session
// bus, its menu exported as com.canonical.dbusmenu, registered with whichever
// org.kde.StatusNotifierWatcher owns the name, again each time one appears.
#pragma once

#include <libdbusmenu-glib/menuitem.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "config/default_icon.h"
#include "shell/base/gobject_ptr.h"
#include "shell/desktop/tray.h"

namespace tavik::shell {

// The pixels as the IconPixmap property carries them: ARGB32 in network byte
// order, so each pixel is the bytes alpha, red, green, blue. Rows as given.
std::vector<std::uint8_t> argb32_network_order(const config::RgbaIcon& icon);

// The dbusmenu items of `menu` under a root item, in order; a "clicked" event
// on an item calls `chosen` with its entry's identifier. Labels are shown as
// written (an underscore is no mnemonic marker).
GObjectPtr<DbusmenuMenuitem> dbusmenu_tree(const Menu& menu, std::function<void(std::string_view id)> chosen);

class StatusNotifierItem {
public:
    // What the item tells its owner; all on the main thread, never from inside
    // the constructor or the destructor.
    struct Listener {
        std::function<void(const TrayIconEvent&)> icon_event;
        std::function<void(std::string_view id)> menu_event;
        std::function<void()> watcher_appeared;
        std::function<void()> watcher_vanished;
        std::function<void(bool accepted)> item_registered;
        std::function<void(bool registered)> host_registered;
    };

    // Starts at once and returns: the bus connection, the item's objects and
    // name, and the watcher follow in the main loop. Without a session bus the
    // watcher counts as absent (watcher_vanished).
    StatusNotifierItem(const TrayIconAttributes& attributes, Listener listener);
    // Takes the item and its menu off the bus and flushes the connection.
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tavik::shell
