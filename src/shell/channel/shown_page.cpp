// The committed document of a web view, as the gate judges a call by it.
#include "shell/channel/shown_page.h"

namespace tavik::shell {

bool same_origin_and_credentials(const url::Url& a, const url::Url& b) {
    return a.scheme() == b.scheme() && a.username() == b.username() && a.password() == b.password() &&
           a.host() == b.host() && a.port() == b.port();
}

void CommittedUrl::uri_changed(std::string_view uri) {
    // While a load is pending, URI changes are dropped; load_committed sets the URI instead.
    if (pending_) return;
    // If either URL fails to parse, nothing is taken. This covers the empty string held before the
    // first commit.
    auto now = url::Url::parse(uri_);
    auto next = url::Url::parse(uri);
    if (now && next && same_origin_and_credentials(*now, *next)) uri_ = uri;
}

namespace {

// `data` is the heap copy of the shared_ptr that connect() allocated for this signal.
ShownPage& page_of(gpointer data) {
    return **static_cast<std::shared_ptr<ShownPage>*>(data);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& committed = page_of(data).committed;
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            committed.load_started();
            break;
        case WEBKIT_LOAD_COMMITTED: {
            const char* uri = webkit_web_view_get_uri(view);
            committed.load_committed(uri != nullptr ? uri : "");
            break;
        }
        case WEBKIT_LOAD_FINISHED:
            committed.load_finished();
            break;
        // A redirect changes only the provisional target, never the committed document.
        case WEBKIT_LOAD_REDIRECTED:
            break;
    }
}

void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    const char* uri = webkit_web_view_get_uri(view);
    page_of(data).committed.uri_changed(uri != nullptr ? uri : "");
}

void connect(WebKitWebView* view, const char* signal, GCallback callback,
             const std::shared_ptr<ShownPage>& page) {
    // Each connection owns its own heap copy of the shared_ptr, which keeps the ShownPage alive
    // while the handler stays connected. The destroy callback deletes that copy when the handler
    // is disconnected or the view is finalized.
    g_signal_connect_data(
        view, signal, callback, new std::shared_ptr<ShownPage>(page),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<ShownPage>*>(data); },
        GConnectFlags{});
}

}  // namespace

void follow_committed_url(WebKitWebView* view, std::shared_ptr<ShownPage> page) {
    connect(view, "load-changed", G_CALLBACK(on_load_changed), page);
    connect(view, "notify::uri", G_CALLBACK(on_uri_changed), page);
}

}  // namespace tavik::shell
