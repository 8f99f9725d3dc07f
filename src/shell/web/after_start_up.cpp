// Holding work back until the client's start-up is done.
#include "shell/web/after_start_up.h"

#include <memory>
#include <string_view>
#include <utility>

#include "shell/base/c_callback.h"
#include "shell/web/asset_scheme.h"

namespace tavik::shell {

namespace {

struct Waiting {
    std::function<void()> then;
    StartUpWait wait;
    WebKitWebView* view = nullptr;  // null once the handler is gone
    gulong handler = 0;
    guint timer = 0;  // the limit's, then the settling time's
};

using Shared = std::shared_ptr<Waiting>;

void stop_listening(Waiting& waiting) {
    if (waiting.view != nullptr) g_signal_handler_disconnect(waiting.view, waiting.handler);
}

gboolean on_timer(gpointer data) {
    Shared waiting = *static_cast<Shared*>(data);
    waiting->timer = 0;
    stop_listening(*waiting);
    if (auto then = std::move(waiting->then)) guarded("start-up work", then);
    return G_SOURCE_REMOVE;
}

guint start_timer(std::chrono::milliseconds delay, const Shared& waiting) {
    return g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), on_timer,
                              new Shared(waiting), [](gpointer data) { delete static_cast<Shared*>(data); });
}

bool beyond_embedded_assets(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    if (uri == nullptr) return false;
    const std::string_view text(uri);
    return !text.empty() && !is_asset_uri(text) && text != "about:blank";
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED || !beyond_embedded_assets(view)) return;
    Waiting& waiting = **static_cast<Shared*>(data);
    // The limit's timer gives way to the shorter settling time.
    if (waiting.timer != 0) g_source_remove(waiting.timer);
    waiting.timer = start_timer(waiting.wait.settle, *static_cast<Shared*>(data));
    stop_listening(waiting);
}

}  // namespace

void after_start_up(WebKitWebView* view, StartUpWait wait, std::function<void()> then) {
    auto waiting = std::make_shared<Waiting>(Waiting{std::move(then), wait});
    waiting->timer = start_timer(wait.limit, waiting);
    if (view == nullptr) return;
    waiting->view = view;
    waiting->handler = g_signal_connect_data(
        view, "load-changed", G_CALLBACK(on_load_changed), new Shared(waiting),
        [](gpointer data, GClosure*) {
            // Disconnected, or the web view is being finalised: either way
            // nothing may touch it any more.
            auto* waiting = static_cast<Shared*>(data);
            (*waiting)->view = nullptr;
            delete waiting;
        },
        GConnectFlags{});
}

}  // namespace tavik::shell
