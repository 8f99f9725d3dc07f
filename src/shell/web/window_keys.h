// The keys and mouse buttons that every browser-based desktop app answers:
// F5 and Ctrl+R reload, Alt+Left and Alt+Right (and the mouse's back and
// forward buttons) go back and forward, Ctrl+P prints, Ctrl+W closes the
// window the way its close button does. There is no quit key, and the zoom
// keys stay unbound.
//
// The page sees every key first. The keys are handled on the toplevel after
// GTK's own handling, which a key reaches only when the web view gave it
// back: WebKit hands a key press to the page and re-sends it to GTK only when
// the page neither cancelled it (preventDefault) nor used it (typing, editing
// commands in a text field). Alt+Left and Alt+Right, and the mouse buttons 8
// and 9, are taken before the page sees them, as browsers do: the engine uses
// Alt+arrows for its own scrolling and would never give them back.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

#include "url/url.h"

namespace tavik::shell {

enum class WindowKeyAction {
    none,
    reload,
    reload_bypassing_cache,
    go_back,
    go_forward,
    print,
    close,
};

// The action of a key press: `keyval` as the event has it (or, for a layout
// without Latin letters, as the same key gives it in the first group), and
// the modifiers held; lock keys are ignored.
WindowKeyAction key_action(guint keyval, GdkModifierType modifiers);

// The action of a mouse button press: 8 goes back, 9 forward.
WindowKeyAction button_action(guint button);

// Whether a back or forward step may go to this URL: the window's navigation rule.
using HistoryCheck = std::function<bool(const url::Url&)>;

// Answers the keys on `window` and the buttons on `view`, its web view.
void install_window_keys(GtkWindow* window, WebKitWebView* view, HistoryCheck allowed);

}  // namespace tavik::shell
