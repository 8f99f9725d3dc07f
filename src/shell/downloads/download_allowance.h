// Downloads a page starts on its own. A page may start downloads without the
// user asking (a script's click on a link, a frame sent to an attachment); one
// that starts hundreds would bury the user in files and notifications. So a
// window's pages may start only a few downloads between two of the user's
// clicks, key presses or touches in it; the ones past that are refused,
// without a notification, until the user interacts with the page again.
#pragma once

#include <webkit2/webkit2.h>

#include <unordered_map>

namespace tavik::shell {

// Downloads a web view's pages may start between two of the user's
// interactions with it: a click that starts one is far within it.
inline constexpr unsigned downloads_per_interaction = 3;

// Which of the user's input events are new interactions. A held key repeats
// its press, and GTK 3 does not mark the repeats: a press of a key (by its
// hardware keycode) that is already down is one, so a held key counts once,
// as a page's user activation does. The engine hands each key event the page
// did not use back to GTK, with its own time and at times only after the
// key's release: it counts no more than it did the first time, and does not
// leave its key down. A touch counts as it begins, a mouse button as it goes
// down.
class UserInteractions {
public:
    // True when `event` is a new interaction; notes keys going up and down.
    bool renews(const GdkEvent& event);

private:
    struct Key {
        bool down = false;
        guint32 last_press = 0;  // the event time of its latest press
    };
    std::unordered_map<guint16, Key> keys_;
};

// Gives the view's pages a fresh allowance at each click, key press or touch
// of the user in it. Main thread, once per view.
void renew_download_allowance_on_input(WebKitWebView* view);

// For a download that a page of `view` starts: true when it is within the
// allowance (and takes its share of it), false when it must be refused.
// Main thread.
bool take_download_allowance(WebKitWebView* view);

}  // namespace tavik::shell
