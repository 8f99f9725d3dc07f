// The answers pages get to permission queries and requests.
#include "shell/web/web_permissions.h"

#include <array>

namespace tavik::shell {

namespace {

// The queryable permissions whose requests this file (notifications) or the
// engine's default (the others) refuses.
constexpr std::array<std::string_view, 4> kRefused = {"notifications", "geolocation", "camera", "microphone"};

gboolean on_query_permission_state(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer) {
    const char* name = webkit_permission_state_query_get_name(query);
    const auto answer = permission_answer(name != nullptr ? name : "");
    if (!answer) return FALSE;
    webkit_permission_state_query_finish(query, *answer);
    return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;  // the engine's answer, at once
    webkit_permission_request_deny(request);
    return TRUE;
}

}  // namespace

std::optional<WebKitPermissionState> permission_answer(std::string_view name) {
    for (std::string_view refused : kRefused) {
        if (name == refused) return WEBKIT_PERMISSION_STATE_DENIED;
    }
    return std::nullopt;
}

void refuse_web_permissions(WebKitWebView* view) {
    g_signal_connect(view, "query-permission-state", G_CALLBACK(on_query_permission_state), nullptr);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
}

}  // namespace tavik::shell
