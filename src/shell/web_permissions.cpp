#include "shell/web_permissions.h"

#include "shell/user_script.h"

namespace tavik::shell {

namespace {

// Replaces the two members of the constructor itself, keeping the rest of
// their shape; a page without the API is left without it.
constexpr const char* kScript = R"js((() => {
  const N = globalThis.Notification;
  if (typeof N !== "function") return;
  Object.defineProperty(N, "permission", { get: () => "denied", configurable: true });
  Object.defineProperty(N, "requestPermission", {
    value: function requestPermission(callback) {
      const answer = Promise.resolve("denied");
      if (typeof callback === "function") answer.then(callback);
      return answer;
    },
    writable: true,
    configurable: true,
  });
})();)js";

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;  // the engine's answer, at once
    webkit_permission_request_deny(request);
    return TRUE;
}

}  // namespace

const char* notification_denial_script() {
    return kScript;
}

void deny_web_notifications(WebKitUserContentManager* content, WebKitWebView* view) {
    add_document_start_script(content, kScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
}

}  // namespace tavik::shell
