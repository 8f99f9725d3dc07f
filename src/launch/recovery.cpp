#include "launch/recovery.h"

#include "launch/web_process_recovery.h"
#include "shell/base/gobject_ptr.h"
#include "shell/engine/web_sandbox.h"
#include "shell/web/asset_scheme.h"

namespace tavik::launch {

namespace {

struct PendingRecovery {
    shell::GObjectPtr<WebKitWebView> view;
    std::string retry_uri;
};

// Every trigger schedules its own load: two failures load the retry page twice, harmlessly.
void schedule_recovery(WebKitWebView* view, const std::string& retry_uri) {
    auto* pending = new PendingRecovery{shell::GObjectPtr<WebKitWebView>::retain(view), retry_uri};
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            auto* p = static_cast<PendingRecovery*>(data);
            webkit_web_view_load_uri(p->view.get(), p->retry_uri.c_str());
            return G_SOURCE_REMOVE;
        },
        pending, [](gpointer data) { delete static_cast<PendingRecovery*>(data); });
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer data) {
    if (failing_uri != nullptr && shell::is_asset_uri(failing_uri)) return FALSE;
    // A load replaced by another one, or refused by the navigation rule, is no failure.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
    if (g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
        return FALSE;
    }
    schedule_recovery(view, *static_cast<const std::string*>(data));
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    if (response == nullptr) return FALSE;
    guint status = webkit_uri_response_get_status_code(response);
    if (status < 500 || status > 599) return FALSE;
    webkit_policy_decision_ignore(decision);
    schedule_recovery(view, *static_cast<const std::string*>(data));
    return TRUE;
}

void delete_uri(gpointer data, GClosure*) {
    delete static_cast<std::string*>(data);
}

struct CrashRecovery {
    std::string retry_uri;
    WebProcessCrashes crashes;
};

// A new web process starts with the load; the page the window showed comes back.
void schedule_reload(WebKitWebView* view) {
    auto* pending = new shell::GObjectPtr<WebKitWebView>(shell::GObjectPtr<WebKitWebView>::retain(view));
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            webkit_web_view_reload(static_cast<shell::GObjectPtr<WebKitWebView>*>(data)->get());
            return G_SOURCE_REMOVE;
        },
        pending, [](gpointer data) { delete static_cast<shell::GObjectPtr<WebKitWebView>*>(data); });
}

// Without this the window keeps the dead page's last frame: no error page, no
// reload, no bridge. Only an ending we asked for ourselves is left alone.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    auto* recovery = static_cast<CrashRecovery*>(data);
    // Ended before the window's first page was shown: there is nothing to
    // reload, and the engine would show an empty page.
    if (webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(view)) == nullptr) {
        schedule_recovery(view, recovery->retry_uri);
        return;
    }
    switch (recovery->crashes.on_terminated(WebProcessCrashes::Clock::now())) {
        case CrashResponse::reload:
            schedule_reload(view);
            break;
        case CrashResponse::retry_view:
            schedule_recovery(view, recovery->retry_uri);
            break;
    }
}

void delete_crash_recovery(gpointer data, GClosure*) {
    delete static_cast<CrashRecovery*>(data);
}

}  // namespace

std::expected<void, std::string> install_recovery(shell::Window& window, const url::Url& launch_url) {
    WebKitWebView* view = window.web_view();
    if (view == nullptr) return std::unexpected(std::string("the workspace web view is gone"));
    std::string retry(launch_url.href().substr(0, launch_url.href().find('#')));
    retry += "#retry";
    // Each handler owns its copy of the retry URL, for the life of the web view.
    g_signal_connect_data(view, "load-failed", G_CALLBACK(on_load_failed), new std::string(retry), delete_uri,
                          GConnectFlags{});
    g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide_policy), new std::string(retry),
                          delete_uri, GConnectFlags{});
    g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                          new CrashRecovery{retry, {}}, delete_crash_recovery, GConnectFlags{});
    // The copy that replaced one whose web process ended as it started: the
    // user gets "Try again" rather than a workspace that may fail once more.
    // The launch page's load has not reached the web process yet; this
    // replaces it before any of its script runs.
    if (shell::web_process_lost_at_start()) webkit_web_view_load_uri(view, retry.c_str());
    return {};
}

}  // namespace tavik::launch
