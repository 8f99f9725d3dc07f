#include "shell/web/preconnect.h"

#include <string>

#include "shell/base/gobject_ptr.h"

namespace tavik::shell {

void preconnect(WebKitWebView* window_view, const url::Url& url) {
    if (url.scheme() != "https" && url.scheme() != "http") return;
    // The window's settings: a view with the engine's default ones would make
    // the web process set up a second way of drawing, megabytes it keeps all
    // day. Not the window's scripts or message handlers: this view's page is
    // never meant to run, and nothing should answer it if it did.
    auto view = GObjectPtr<GtkWidget>::adopt(GTK_WIDGET(
        g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", window_view, "settings",
                                       webkit_web_view_get_settings(window_view), nullptr))));
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view.get()), std::string(url.href()).c_str());
    gtk_widget_destroy(view.get());
}

}  // namespace tavik::shell
