// Serving the embedded assets to the web view.
#include "shell/web/asset_scheme.h"

#include <string>

#include "config/configuration.h"
#include "config/embedded_assets.h"
#include "shell/base/gobject_ptr.h"
#include "url/url.h"

namespace tavik::shell {

namespace {

// Every failure ends the request with the same G_IO_ERROR_NOT_FOUND, so a bad URI, another host
// and an unknown path all look alike to the page.
void fail(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// The handler registered for the asset scheme: the URI must parse and name the host "localhost",
// and its path picks the embedded asset, so <scheme>://other/x fails even when /x exists.
void serve(WebKitURISchemeRequest* request, gpointer) {
    auto url = url::Url::parse(webkit_uri_scheme_request_get_uri(request));
    if (!url || url->hostname() != "localhost") return fail(request);
    auto asset = config::find_asset(url->pathname());
    if (!asset) return fail(request);

    const std::size_t size = asset->bytes.size();
    // The stream reads a g_memdup2 copy of the asset that g_free releases with the stream, and the
    // response length is the asset's byte count.
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_data(
        g_memdup2(asset->bytes.data(), size), static_cast<gssize>(size), g_free));
    auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    // Passed through std::string so the call gets a NUL-terminated copy of the content type.
    webkit_uri_scheme_response_set_content_type(response.get(), std::string(asset->content_type).c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

bool is_asset_uri(std::string_view uri) {
    const std::string_view scheme = config::embedded_asset_scheme;
    // The scheme must be followed at once by ':', so a URI whose scheme only begins with ours, or
    // the bare scheme name with no colon, is not counted.
    return uri.size() > scheme.size() && uri.starts_with(scheme) && uri[scheme.size()] == ':';
}

void register_asset_scheme(WebKitWebContext* context) {
    const std::string scheme(config::embedded_asset_scheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
    // Counted as secure by the engine, as https is, for pages loaded from this scheme.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          scheme.c_str());
}

}  // namespace tavik::shell
