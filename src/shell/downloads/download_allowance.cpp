// How many downloads a page may start between two of the user's interactions.
#include "shell/downloads/download_allowance.h"

#include <cstdio>

namespace tavik::shell {

namespace {

constexpr const char* kAllowanceKey = "tavik-download-allowance";

// Downloads started since the user last interacted with the view.
struct Allowance {
    unsigned started = 0;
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

gboolean on_input(GtkWidget* widget, GdkEvent*, gpointer) {
    allowance_of(WEBKIT_WEB_VIEW(widget)).started = 0;
    return FALSE;  // the page gets the event as ever
}

}  // namespace

void renew_download_allowance_on_input(WebKitWebView* view) {
    // Events only the user makes: a page cannot synthesise these.
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_input), nullptr);
    g_signal_connect(view, "key-press-event", G_CALLBACK(on_input), nullptr);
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
