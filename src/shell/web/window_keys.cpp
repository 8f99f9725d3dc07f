// The keys and mouse buttons every desktop web app answers.
#include "shell/web/window_keys.h"

#include <gdk/gdkkeysyms.h>

#include "shell/base/c_callback.h"
#include "shell/base/gobject_ptr.h"

namespace tavik::shell {

namespace {

constexpr guint kShift = GDK_SHIFT_MASK;
constexpr guint kControl = GDK_CONTROL_MASK;
constexpr guint kAlt = GDK_MOD1_MASK;
// Caps Lock, Num Lock and the mouse buttons held change nothing.
constexpr guint kConsidered = GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK |
                              GDK_HYPER_MASK | GDK_META_MASK | GDK_MOD4_MASK;

struct Keys {
    // Held by the toplevel's handler, whose window outlives its child a little;
    // empty in the web view's own handler, which gets the view as its emitter.
    GObjectPtr<WebKitWebView> view;
    HistoryCheck allowed;
};

// Goes one step back or forward in the history, but only to a page the
// navigation rule would let the window show now.
void step(WebKitWebView* view, const HistoryCheck& allowed, bool back) {
    WebKitBackForwardList* list = webkit_web_view_get_back_forward_list(view);
    WebKitBackForwardListItem* item =
        back ? webkit_back_forward_list_get_back_item(list) : webkit_back_forward_list_get_forward_item(list);
    if (item == nullptr) return;
    const char* uri = webkit_back_forward_list_item_get_uri(item);
    auto url = url::Url::parse(uri != nullptr ? uri : "");
    if (!url || (allowed && !allowed(*url))) return;
    webkit_web_view_go_to_back_forward_list_item(view, item);
}

void print(GtkWindow* window, WebKitWebView* view) {
    auto operation = GObjectPtr<WebKitPrintOperation>::adopt(webkit_print_operation_new(view));
    // Returns when the dialog closes; printing goes on by itself after that.
    (void)webkit_print_operation_run_dialog(operation.get(), window);
}

bool perform(WindowKeyAction action, GtkWindow* window, WebKitWebView* view, const HistoryCheck& allowed) {
    switch (action) {
        case WindowKeyAction::none:
            return false;
        case WindowKeyAction::reload:
            webkit_web_view_reload(view);
            return true;
        case WindowKeyAction::reload_bypassing_cache:
            webkit_web_view_reload_bypass_cache(view);
            return true;
        case WindowKeyAction::go_back:
        case WindowKeyAction::go_forward:
            step(view, allowed, action == WindowKeyAction::go_back);
            return true;
        case WindowKeyAction::print:
            print(window, view);
            return true;
        case WindowKeyAction::close:
            // The same request as the close button: with the tray it minimises.
            gtk_window_close(window);
            return true;
    }
    return false;
}

// Letters typed with a layout of another script (Cyrillic, Greek) still work
// as shortcuts through the key's Latin meaning in the first group.
guint shortcut_keyval(const GdkEventKey* event) {
    guint keyval = event->keyval;
    gunichar character = gdk_keyval_to_unicode(keyval);
    if (character == 0 || character < 0x80) return keyval;
    guint latin = 0;
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(event->window));
    if (gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode,
                                            static_cast<GdkModifierType>(event->state & kShift), 0, &latin,
                                            nullptr, nullptr, nullptr) &&
        gdk_keyval_to_unicode(latin) != 0 && gdk_keyval_to_unicode(latin) < 0x80) {
        return latin;
    }
    return keyval;
}

WindowKeyAction event_action(const GdkEventKey* event) {
    if (event->is_modifier) return WindowKeyAction::none;
    return key_action(shortcut_keyval(event), static_cast<GdkModifierType>(event->state));
}

gboolean perform_key(WindowKeyAction action, GtkWidget* widget, gpointer data) {
    bool handled = false;
    guarded("window key", [&] {
        const auto* keys = static_cast<Keys*>(data);
        handled = perform(action, GTK_WINDOW(widget), keys->view.get(), keys->allowed);
    });
    return handled;
}

gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer data) {
    return perform_key(event_action(event), widget, data);
}

// Back and forward keys go before the page: the engine uses Alt+arrows for
// its own keyboard scrolling and never hands them back, and no text field
// binds them.
gboolean on_history_key_press(GtkWidget* widget, GdkEventKey* event, gpointer data) {
    auto action = event_action(event);
    if (action != WindowKeyAction::go_back && action != WindowKeyAction::go_forward) return FALSE;
    return perform_key(action, widget, data);
}

gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
    if (event->type != GDK_BUTTON_PRESS) return FALSE;
    auto action = button_action(event->button);
    if (action == WindowKeyAction::none) return FALSE;
    bool handled = false;
    guarded("window button", [&] {
        GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
        if (!GTK_IS_WINDOW(toplevel)) return;
        handled =
            perform(action, GTK_WINDOW(toplevel), WEBKIT_WEB_VIEW(widget), static_cast<Keys*>(data)->allowed);
    });
    return handled;
}

void delete_keys(gpointer data, GClosure*) {
    delete static_cast<Keys*>(data);
}

}  // namespace

WindowKeyAction key_action(guint keyval, GdkModifierType modifiers) {
    const guint held = modifiers & kConsidered;
    const guint key = gdk_keyval_to_lower(keyval);
    switch (key) {
        case GDK_KEY_F5:
            if (held == 0) return WindowKeyAction::reload;
            if (held == kControl || held == kShift) return WindowKeyAction::reload_bypassing_cache;
            return WindowKeyAction::none;
        case GDK_KEY_r:
            if (held == kControl) return WindowKeyAction::reload;
            if (held == (kControl | kShift)) return WindowKeyAction::reload_bypassing_cache;
            return WindowKeyAction::none;
        case GDK_KEY_Reload:
            return held == 0 ? WindowKeyAction::reload : WindowKeyAction::none;
        case GDK_KEY_Left:
        case GDK_KEY_KP_Left:
            return held == kAlt ? WindowKeyAction::go_back : WindowKeyAction::none;
        case GDK_KEY_Right:
        case GDK_KEY_KP_Right:
            return held == kAlt ? WindowKeyAction::go_forward : WindowKeyAction::none;
        case GDK_KEY_Back:
            return held == 0 ? WindowKeyAction::go_back : WindowKeyAction::none;
        case GDK_KEY_Forward:
            return held == 0 ? WindowKeyAction::go_forward : WindowKeyAction::none;
        case GDK_KEY_p:
            return held == kControl ? WindowKeyAction::print : WindowKeyAction::none;
        case GDK_KEY_w:
            return held == kControl ? WindowKeyAction::close : WindowKeyAction::none;
        default:
            return WindowKeyAction::none;
    }
}

WindowKeyAction button_action(guint button) {
    if (button == 8) return WindowKeyAction::go_back;
    if (button == 9) return WindowKeyAction::go_forward;
    return WindowKeyAction::none;
}

void install_window_keys(GtkWindow* window, WebKitWebView* view, HistoryCheck allowed) {
    // After GTK's own handling: only keys that no widget (the web view and its
    // page included) used reach this handler.
    g_signal_connect_data(window, "key-press-event", G_CALLBACK(on_key_press),
                          new Keys{GObjectPtr<WebKitWebView>::retain(view), allowed}, delete_keys,
                          G_CONNECT_AFTER);
    g_signal_connect_data(window, "key-press-event", G_CALLBACK(on_history_key_press),
                          new Keys{GObjectPtr<WebKitWebView>::retain(view), allowed}, delete_keys,
                          GConnectFlags{});
    // Before the web view's own handling, which takes every button.
    g_signal_connect_data(view, "button-press-event", G_CALLBACK(on_button_press),
                          new Keys{{}, std::move(allowed)}, delete_keys, GConnectFlags{});
}

}  // namespace tavik::shell
