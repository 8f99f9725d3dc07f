#include "shell/web/preconnect.h"

#include <string>

#include "shell/base/gobject_ptr.h"

namespace tavik::shell {

void preconnect(WebKitWebView* window_view, const url::Url& url) {
    if (url.scheme() != "https" && url.scheme() != "http") return;
    // The same settings and content as the window: a view with the engine's
    // default settings would make the web process set up a second way of
    // drawing, megabytes it keeps all day.
    auto view = GObjectPtr<GtkWidget>::adopt(GTK_WIDGET(
        g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", window_view, "settings",
                                       webkit_web_view_get_settings(window_view), "user-content-manager",
                                       webkit_web_view_get_user_content_manager(window_view), nullptr))));
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view.get()), std::string(url.href()).c_str());
    gtk_widget_destroy(view.get());
}

}  // namespace tavik::shell
