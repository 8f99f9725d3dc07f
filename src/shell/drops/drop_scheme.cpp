// The drop scheme that streams a drop's files to the page.
#include "shell/drops/drop_scheme.h"

#include <string>

#include "shell/base/gobject_ptr.h"
#include "shell/drops/file_range_stream.h"

namespace tavik::shell {

namespace {

constexpr const char* kRegisteredKey = "tavik-drop-scheme";

void refuse(WebKitURISchemeRequest* request) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found"));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    if (method == nullptr || std::string(method) != "GET" || origin == nullptr) return refuse(request);

    const DropReader asking{webkit_uri_scheme_request_get_web_view(request), origin};
    auto file =
        drop_offers().take(webkit_uri_scheme_request_get_uri(request), asking, DropOffers::Clock::now());
    if (!file) return refuse(request);

    const auto size = static_cast<gint64>(file->size);
    const std::string type = file->type.empty() ? "application/octet-stream" : file->type;
    auto stream = GObjectPtr<GInputStream>::adopt(file_range_stream_new(std::move(file->fd), file->size));
    auto response =
        GObjectPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    SoupMessageHeaders* answer = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(answer, "Access-Control-Allow-Origin", origin);
    soup_message_headers_replace(answer, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), answer);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

DropOffers& drop_offers() {
    static DropOffers offers;
    return offers;
}

void register_drop_scheme(WebKitWebContext* context) {
    if (g_object_get_data(G_OBJECT(context), kRegisteredKey) != nullptr) return;
    g_object_set_data(G_OBJECT(context), kRegisteredKey, GINT_TO_POINTER(1));
    const std::string scheme(kDropScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tavik::shell
