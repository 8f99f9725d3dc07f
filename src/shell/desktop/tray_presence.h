// Whether the desktop shows our tray icon, from what the session bus and the
// X server tell us. An icon that was merely created may be shown by nobody
// (stock GNOME has no tray), and a client that hides its window then could
// not be reached again.
#pragma once

namespace tavik::shell {

class TrayPresence {
public:
    // A StatusNotifierWatcher got an owner (also a new owner): our item is not
    // registered with it yet, and whether it has a host is not known yet.
    void watcher_appeared() {
        watcher_ = true;
        registered_ = false;
        host_ = false;
    }
    void watcher_vanished() {
        watcher_ = false;
        registered_ = false;
        host_ = false;
    }
    // The watcher's answer to our registration.
    void item_registered(bool accepted) { registered_ = watcher_ && accepted; }
    // The watcher's IsStatusNotifierHostRegistered, read again after each of
    // its host signals.
    void host_registered(bool registered) { host_ = watcher_ && registered; }
    // The XEmbed icon was embedded in, or left, an X11 system tray.
    void embedded(bool embedded) { embedded_ = embedded; }

    // The XEmbed icon is wanted only where no watcher is: with both, desktops
    // that bridge XEmbed icons into their StatusNotifier host would show two.
    bool wants_xembed() const { return !watcher_; }

    bool present() const { return watcher_ ? registered_ && host_ : embedded_; }

private:
    bool watcher_ = false;
    bool registered_ = false;
    bool host_ = false;
    bool embedded_ = false;
};

}  // namespace tavik::shell
