// How many downloads a page may start between two of the user's interactions.
#include "shell/downloads/download_allowance.h"

#include <cstdio>

namespace tavik::shell {

namespace {

constexpr const char* kAllowanceKey = "tavik-download-allowance";

struct Allowance {
    unsigned started = 0;  // downloads started since the user last interacted with the view
    UserInteractions input;
};

Allowance& allowance_of(WebKitWebView* view) {
    auto* allowance = static_cast<Allowance*>(g_object_get_data(G_OBJECT(view), kAllowanceKey));
    if (allowance == nullptr) {
        allowance = new Allowance{};
        g_object_set_data_full(G_OBJECT(view), kAllowanceKey, allowance,
                               [](gpointer p) { delete static_cast<Allowance*>(p); });
    }
    return *allowance;
}

gboolean on_input(GtkWidget* widget, GdkEvent* event, gpointer) {
    Allowance& allowance = allowance_of(WEBKIT_WEB_VIEW(widget));
    if (allowance.input.renews(*event)) allowance.started = 0;
    return FALSE;  // the page gets the event as ever
}

// Whether `later` comes after `earlier` on the events' millisecond clock, which wraps.
bool after(guint32 later, guint32 earlier) {
    return static_cast<gint32>(later - earlier) > 0;
}

}  // namespace

bool UserInteractions::renews(const GdkEvent& event) {
    switch (event.type) {
        case GDK_BUTTON_PRESS:
        case GDK_TOUCH_BEGIN:
            return true;
        case GDK_KEY_PRESS: {
            Key& key = keys_[event.key.hardware_keycode];
            // A press no later than one already seen is that one handed back
            // (time 0: a synthesised event without a time, taken as it comes).
            if (event.key.time != 0 && key.last_press != 0 && !after(event.key.time, key.last_press))
                return false;
            key.last_press = event.key.time;
            const bool repeat = key.down;
            key.down = true;
            return !repeat;
        }
        case GDK_KEY_RELEASE: {
            const auto key = keys_.find(event.key.hardware_keycode);
            // A release handed back after a newer press belongs to the earlier one.
            if (key != keys_.end() &&
                (event.key.time == 0 || !after(key->second.last_press, event.key.time))) {
                key->second.down = false;
            }
            return false;
        }
        case GDK_FOCUS_CHANGE:
            // Keys released while the view has no focus send it no release.
            if (event.focus_change.in == FALSE) {
                for (auto& [keycode, key] : keys_)
                    key.down = false;
            }
            return false;
        default:
            return false;
    }
}

void renew_download_allowance_on_input(WebKitWebView* view) {
    // Events only the user makes: a page cannot synthesise these.
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_input), nullptr);
    g_signal_connect(view, "key-press-event", G_CALLBACK(on_input), nullptr);
    g_signal_connect(view, "key-release-event", G_CALLBACK(on_input), nullptr);
    g_signal_connect(view, "focus-out-event", G_CALLBACK(on_input), nullptr);
    g_signal_connect(view, "touch-event", G_CALLBACK(on_input), nullptr);
}

bool take_download_allowance(WebKitWebView* view) {
    Allowance& allowance = allowance_of(view);
    if (allowance.started < downloads_per_interaction) {
        ++allowance.started;
        return true;
    }
    // Said once per run of refusals: a page may try hundreds.
    if (allowance.started == downloads_per_interaction) {
        ++allowance.started;
        std::fprintf(stderr,
                     "Tavik: refusing the downloads a page starts on its own until the user "
                     "interacts with it\n");
    }
    return false;
}

}  // namespace tavik::shell
