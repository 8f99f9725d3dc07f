// The drop scheme that hands a drop's files to the page, piece by piece.
#include "shell/drops/drop_scheme.h"

#include <chrono>
#include <memory>
#include <string>

#include "shell/base/gobject_ptr.h"
#include "shell/drops/drop_workers.h"
#include "shell/drops/dropped_file.h"

namespace tavik::shell {

namespace {

// The value is only a flag on the context, so a second registration on the same context returns at
// once.
constexpr const char* kRegisteredKey = "tavik-drop-scheme";
// A disk or a share that takes longer than this for a few megabytes is taken
// for stalled; the file is left out and the page goes on with the others.
constexpr auto kPieceTime = std::chrono::seconds(15);

// Every failure gets the same "Not found" error. The reason goes only to lose() or the log, never
// to the page.
void refuse(WebKitURISchemeRequest* request) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found"));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

void answer(WebKitURISchemeRequest* request, const std::string& origin, const std::string& type,
            std::unique_ptr<std::string> piece) {
    // The size is read before release(), because `piece` is empty afterwards.
    const auto size = static_cast<gint64>(piece->size());
    // The string goes to the GBytes without being copied. The free function deletes it when the
    // last reference to the bytes is dropped.
    auto* data = piece.release();
    GBytes* bytes = g_bytes_new_with_free_func(
        data->data(), data->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, data);
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    // The memory stream keeps its own reference to the bytes, so ours can go now.
    g_bytes_unref(bytes);
    auto response =
        GObjectPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_content_type(response.get(),
                                                type.empty() ? "application/octet-stream" : type.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The origin named here is the one take() compared with the offer's reader, so only that
    // origin may read the piece.
    soup_message_headers_replace(headers, "Access-Control-Allow-Origin", origin.c_str());
    // Every piece is answered only once, so nothing may be answered again from a cache.
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    // A request without an Origin header is refused: take() compares it, and the response must
    // name it.
    if (method == nullptr || std::string(method) != "GET" || origin == nullptr) return refuse(request);

    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const DropReader asking{webkit_uri_scheme_request_get_web_view(request), origin};
    // take() checks the web view, the origin, the expiry and the order of pieces. It hands out a
    // descriptor of the piece's own.
    auto taken = drop_offers().take(uri, asking, DropOffers::Clock::now());
    if (!taken) return refuse(request);
    // `address` is dereferenced below without a check, relying on take() having accepted only URIs
    // that parse.
    const auto address = parse_drop_uri(uri);

    // The read is shared by the work and the answer. After a late answer the work may still be
    // running, so neither may own it alone.
    struct Read {
        DropPiece piece;
        // The bytes start as an error. The answer looks at the outcome first, so a read that never
        // ran is not taken for data.
        std::expected<std::string, std::string> bytes = std::unexpected(std::string());
    };
    auto read = std::make_shared<Read>();
    read->piece = std::move(*taken);
    // Work is queued by device, so one stalled file system blocks only its own lane. Files on
    // other devices go on being read.
    const std::string place = "device " + std::to_string(read->piece.device);
    drop_workers().run(
        place, DropWorkers::Clock::now() + kPieceTime,
        [read] {
            read->bytes = read_dropped_piece(read->piece.fd.get(), read->piece.offset, read->piece.length);
            // The piece's descriptor is closed on the worker thread as soon as its bytes are in.
            read->piece.fd = FileDescriptor();
        },
        [read, held = GObjectPtr<WebKitURISchemeRequest>::retain(request), origin = std::string(origin),
         token = address->token, index = address->index](DropWorkers::Outcome outcome) {
            // A late, stalled or busy outcome, or a failed read, loses the whole file, so none of
            // its later pieces is handed out.
            if (outcome != DropWorkers::Outcome::done || !read->bytes) {
                drop_offers().lose(token, index,
                                   outcome == DropWorkers::Outcome::done ? read->bytes.error()
                                                                         : given_up_because(outcome, "disk"));
                return refuse(held.get());
            }
            answer(held.get(), origin, read->piece.type,
                   std::make_unique<std::string>(std::move(*read->bytes)));
        });
}

}  // namespace

// A function-local static gives one set of offers for every web view.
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
    // Secure and CORS-enabled, so a fetch() from an https page reaches the scheme and reads the
    // response.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tavik::shell
