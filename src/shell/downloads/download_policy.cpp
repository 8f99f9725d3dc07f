// Which loads become downloads, in the web view's policy decisions.
#include "shell/downloads/download_policy.h"

#include <libsoup/soup.h>

#include <string_view>

#include "shell/base/gobject_ptr.h"

namespace tavik::shell {

namespace {

bool is_page_built(std::string_view scheme) {
    return scheme == "blob" || scheme == "data";
}

bool is_attachment(WebKitURIResponse* response) {
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    if (headers == nullptr) return false;
    char* raw_disposition = nullptr;
    if (!soup_message_headers_get_content_disposition(headers, &raw_disposition, nullptr)) return false;
    GFreePtr<char> disposition(raw_disposition);
    return g_ascii_strcasecmp(disposition.get(), "attachment") == 0;
}

}  // namespace

bool may_be_page_download(WebKitNavigationAction* action, const url::Url& url) {
    // The engine offers no way to see the download attribute here: a click on
    // a link (a script's click() included) is as close as it tells.
    return is_page_built(url.scheme()) &&
           webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
           !webkit_navigation_action_is_redirect(action);
}

bool decide_download_response(WebKitPolicyDecision* decision) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    if (response == nullptr) return false;
    const bool showable = webkit_response_policy_decision_is_mime_type_supported(response_decision);
    const char* uri = webkit_uri_response_get_uri(response);
    auto url = url::Url::parse(uri != nullptr ? uri : "");
    if (!url) return false;
    if (is_page_built(url->scheme())) {
        // A link to a page-built URL without a download attribute: only what
        // no view can show is saved; nothing of it is shown.
        if (!showable) {
            webkit_policy_decision_download(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return true;
    }
    // Error answers stay with the load-failure recovery and the engine.
    if (webkit_uri_response_get_status_code(response) >= 400) return false;
    if (is_attachment(response) || !showable) {
        webkit_policy_decision_download(decision);
        return true;
    }
    return false;
}

}  // namespace tavik::shell
