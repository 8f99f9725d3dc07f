// The answers pages get to permission queries and requests.
#include "shell/web/web_permissions.h"

#include <array>
#include <vector>

#include "shell/channel/user_script.h"

namespace tavik::shell {

namespace {

// The queryable permissions the client knows of, each with its answer.
struct Rule {
    std::string_view name;
    WebKitPermissionState answer;
};
constexpr std::array<Rule, 4> kRules = {{
    {"notifications", WEBKIT_PERMISSION_STATE_DENIED},
    {"geolocation", WEBKIT_PERMISSION_STATE_DENIED},
    {"camera", WEBKIT_PERMISSION_STATE_DENIED},
    {"microphone", WEBKIT_PERMISSION_STATE_DENIED},
}};

// The permissions a request asks for, by their query names; none for the
// requests the rule does not cover.
std::vector<std::string_view> names_asked(WebKitPermissionRequest* request) {
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return {"notifications"};
    if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return {"geolocation"};
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        if (webkit_user_media_permission_is_for_display_device(media)) return {};  // screen sharing
        std::vector<std::string_view> names;
        if (webkit_user_media_permission_is_for_video_device(media)) names.push_back("camera");
        if (webkit_user_media_permission_is_for_audio_device(media)) names.push_back("microphone");
        return names;
    }
    return {};
}

gboolean on_query_permission_state(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer) {
    const char* name = webkit_permission_state_query_get_name(query);
    const auto answer = permission_answer(name != nullptr ? name : "");
    if (!answer) return FALSE;
    webkit_permission_state_query_finish(query, *answer);
    return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    const std::vector<std::string_view> names = names_asked(request);
    if (names.empty()) return FALSE;  // the engine's answer, at once
    bool granted = true;
    for (std::string_view name : names) {
        const auto answer = permission_answer(name);
        if (answer == WEBKIT_PERMISSION_STATE_DENIED) {
            webkit_permission_request_deny(request);
            return TRUE;
        }
        granted = granted && answer == WEBKIT_PERMISSION_STATE_GRANTED;
    }
    // No rule answers "prompt" yet: there is nobody to ask, and the engine refuses.
    if (!granted) return FALSE;
    webkit_permission_request_allow(request);
    return TRUE;
}

}  // namespace

std::optional<WebKitPermissionState> permission_answer(std::string_view name) {
    for (const Rule& rule : kRules) {
        if (name == rule.name) return rule.answer;
    }
    return std::nullopt;
}

std::string permission_answers_script() {
    std::string denied;
    for (const Rule& rule : kRules) {
        if (permission_answer(rule.name) != WEBKIT_PERMISSION_STATE_DENIED) continue;
        if (!denied.empty()) denied += ',';
        denied += '"';
        denied += rule.name;
        denied += '"';
    }
    // The status the engine resolves stays the page's object, its events and
    // all; only the state it would hide is told. A descriptor the engine
    // rejects is rejected as before.
    return R"JS((() => {
  const denied = new Set([)JS" +
           denied + R"JS(]);
  const tell = (object, name) =>
    Object.defineProperty(object, name, { get: () => "denied", configurable: true, enumerable: true });
  if (typeof Permissions === "function") {
    const query = Permissions.prototype.query;
    Permissions.prototype.query = {
      query(descriptor) {
        const answer = query.apply(this, arguments);
        let name;
        try {
          name = descriptor.name;
        } catch {
          return answer;
        }
        return denied.has(name) ? answer.then((status) => (tell(status, "state"), status)) : answer;
      },
    }.query;
  }
  if (denied.has("notifications") && typeof Notification === "function") tell(Notification, "permission");
})();
)JS";
}

void refuse_web_permissions(WebKitWebView* view) {
    g_signal_connect(view, "query-permission-state", G_CALLBACK(on_query_permission_state), nullptr);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    add_document_start_script(webkit_web_view_get_user_content_manager(view),
                              permission_answers_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
}

}  // namespace tavik::shell
