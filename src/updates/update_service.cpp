// The update service: feed request, download, signature check and install.
#include "updates/update_service.h"

#include <fcntl.h>
#include <libsoup/soup.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "shell/app/appimage_file.h"
#include "shell/app/application.h"
#include "shell/base/gobject_ptr.h"
#include "updates/atomic_replace.h"
#include "updates/minisign.h"

namespace tavik::updates {

using shell::GErrorPtr;

namespace {

// Sent as the User-Agent header on every request made here.
constexpr const char* kUserAgent = "tavik-desktop-updater";
// Bodies are read 64 KiB, that is 65536 bytes, at a time.
constexpr std::size_t kReadChunk = 64 * 1024;

// libsoup's own timeout applies per I/O step; this one ends the whole request
// by cancelling it when the time is up.
class Deadline {
public:
    // The watcher thread starts in the initializer, waits up to `limit` for `done_`, and cancels
    // only if the time ran out; retaining the cancellable keeps it alive even if the caller's
    // reference goes first.
    Deadline(GCancellable* cancellable, std::chrono::seconds limit)
        : cancellable_(shell::GObjectPtr<GCancellable>::retain(cancellable)), thread_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
                  g_cancellable_cancel(cancellable_.get());
              }
          }) {}
    // Setting done_ under the lock and notifying wakes the watcher early, and join makes
    // destruction wait for it, so no cancel can happen after the Deadline is gone.
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    shell::GObjectPtr<GCancellable> cancellable_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

// Prefers the GError's message; the fallback is used when a call failed without setting one.
std::string error_text(const GErrorPtr& error, std::string_view fallback) {
    return error ? std::string(error->message) : std::string(fallback);
}

// The AppImage's folder and its name there.
struct Place {
    std::string folder;
    std::string name;
};

Place place_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // "/opt/Tavik.AppImage" gives folder "/opt" and name "Tavik.AppImage"; "/Tavik.AppImage" gives
    // folder "/".
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::expected<shell::UniqueFd, std::string> open_folder(const std::string& folder) {
    // O_DIRECTORY makes the open fail when the path is not a folder, and O_CLOEXEC keeps the
    // descriptor out of child processes.
    shell::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(folder + ": " + std::strerror(errno));
    return fd;
}

}  // namespace

std::expected<HttpAnswer, std::string> http_get(const url::Url& url, const HttpClientOptions& options,
                                                std::chrono::seconds timeout, std::size_t max_body,
                                                std::optional<std::string> accept) {
    // Checked here as well as in the builder, so a download URL taken from the feed is also held
    // to https.
    if (url.scheme() != "https")
        return std::unexpected("refusing a request that is not https: " + std::string(url.href()));
    const std::string href(url.href());

    // A fresh session per request; the same `timeout` is both libsoup's per-step limit and the
    // Deadline's limit for the whole request.
    auto session = shell::GObjectPtr<SoupSession>::adopt(soup_session_new_with_options(
        "user-agent", kUserAgent, "timeout", static_cast<guint>(timeout.count()), nullptr));
    if (options.tls_database != nullptr) soup_session_set_tls_database(session.get(), options.tls_database);
    // Bodies come as sent, so that the announced length can be held against
    // them (decoded, a compressed body has another length).
    soup_session_remove_feature_by_type(session.get(), SOUP_TYPE_CONTENT_DECODER);
    auto message = shell::GObjectPtr<SoupMessage>::adopt(soup_message_new(SOUP_METHOD_GET, href.c_str()));
    if (!message) return std::unexpected("cannot request " + href);
    // With redirects off, a 3xx reaches the status check below and fails the request.
    if (!options.follow_redirects) soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
    if (accept)
        soup_message_headers_replace(soup_message_get_request_headers(message.get()), "Accept",
                                     accept->c_str());

    auto cancellable = shell::GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    // Declared after `cancellable`, so it is destroyed first and ends its watcher before this
    // function's reference goes; it covers both the send and every read.
    Deadline deadline(cancellable.get(), timeout);

    GError* raw_error = nullptr;
    auto stream = shell::GObjectPtr<GInputStream>::adopt(
        soup_session_send(session.get(), message.get(), cancellable.get(), &raw_error));
    GErrorPtr error(raw_error);
    if (!stream) return std::unexpected(error_text(error, "request failed"));

    HttpAnswer answer;
    answer.status = soup_message_get_status(message.get());
    // Any 3xx that reaches here fails, whether or not redirects were allowed.
    if (answer.status >= 300 && answer.status <= 399) {
        return std::unexpected("redirected (" + std::to_string(answer.status) + ")");
    }
    SoupMessageHeaders* headers = soup_message_get_response_headers(message.get());
    const goffset announced = soup_message_headers_get_content_length(headers);
    // A length of zero or less is not held against the cap here; the read loop enforces max_body
    // in any case.
    if (announced > 0 && static_cast<std::uint64_t>(announced) > max_body)
        return std::unexpected(std::string("response too large"));
    // Reserved once for the announced length and appended to chunk by chunk,
    // so a correct announcement never makes the body grow (and copy) again.
    if (announced > 0) answer.body.reserve(static_cast<std::size_t>(announced));
    std::vector<std::uint8_t> chunk(kReadChunk);
    for (;;) {
        raw_error = nullptr;
        gssize got =
            g_input_stream_read(stream.get(), chunk.data(), chunk.size(), cancellable.get(), &raw_error);
        GErrorPtr read_error(raw_error);
        if (got < 0) return std::unexpected(error_text(read_error, "read failed"));
        if (got == 0) break;
        // body.size() never exceeds max_body, so the subtraction cannot wrap; with max_body 100
        // and 90 bytes read, a chunk of 11 fails.
        if (static_cast<std::size_t>(got) > max_body - answer.body.size())
            return std::unexpected(std::string("response too large"));
        answer.body.insert(answer.body.end(), chunk.begin(), chunk.begin() + got);
    }
    // Close errors are ignored; the body is already whole in memory.
    g_input_stream_close(stream.get(), nullptr, nullptr);
    // A connection closed early ends the body as if it were whole; only the
    // announced length tells.
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
        answer.body.size() != static_cast<std::uint64_t>(announced))
        return std::unexpected("incomplete body: " + std::to_string(answer.body.size()) + " of " +
                               std::to_string(announced) + " bytes");
    return answer;
}

std::expected<std::optional<UpdateOffer>, std::string> UpdateChecker::check() const {
    // Returned only when endpoints_ is empty; otherwise each failed endpoint overwrites it.
    std::string last_error = "no update endpoint";
    // Endpoints are tried in order; the first that yields a readable answer, no update included,
    // ends the loop, and only the last failure is reported.
    for (const url::Url& endpoint : endpoints_) {
        auto answer = http_get(endpoint, http_, timeout_, max_feed_size, "application/json");
        if (!answer) {
            last_error = answer.error();
            continue;
        }
        // The bytes are viewed as text without copying; the view lives only as long as `answer`.
        const std::string_view body(reinterpret_cast<const char*>(answer->body.data()), answer->body.size());
        auto offer = read_update_feed(answer->status, body, running_, update_platform_keys);
        if (offer) return offer;
        last_error = offer.error();
    }
    return std::unexpected(last_error);
}

std::expected<std::vector<std::uint8_t>, std::string> UpdateChecker::download(
    const UpdateOffer& offer,
    const std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>& on_chunk,
    const std::function<void()>& on_finished) const {
    auto answer = http_get(offer.download_url, http_, timeout_, max_download_size);
    if (!answer) return std::unexpected(answer.error());
    // http_get has already refused every 3xx, so this catches the other non-2xx answers, such as
    // 404.
    if (answer->status < 200 || answer->status > 299)
        return std::unexpected("download answered " + std::to_string(answer->status));
    // The whole body is already in memory, so progress is reported once, with the full size as
    // both the chunk and the total.
    if (on_chunk) on_chunk(answer->body.size(), answer->body.size());
    if (on_finished) on_finished();
    return std::move(answer->body);
}

std::expected<void, std::string> UpdateChecker::verify(const UpdateOffer& offer, std::string_view file_name,
                                                       std::span<const std::uint8_t> file) const {
    // The canonical version text, not the feed's raw text, is what the trusted comment must name;
    // the public key is decoded from its base64 text on each call.
    return verify_release_signature(public_key_, offer.signature, file, file_name, offer.version_text,
                                    require_signed_version_);
}

std::expected<shell::InstalledAppImage, ReplaceFailure> UpdateChecker::install(
    std::span<const std::uint8_t> file) const {
    // What replaces the AppImage must start the next time: a signed file of
    // another kind, for another machine, or cut short would leave nothing
    // that runs.
    if (auto starts = shell::check_appimage(file); !starts)
        return std::unexpected(
            ReplaceFailure{"the release is no AppImage that can start: " + starts.error()});
    // The release replaces the running AppImage under its current name, through a descriptor on
    // its folder.
    const Place place = place_of(appimage_.path);
    auto folder = open_folder(place.folder);
    if (!folder) return std::unexpected(ReplaceFailure{folder.error()});
    // The running file's identity goes along to the replace; a failure comes back as its
    // ReplaceFailure unchanged.
    auto replaced = replace_file_atomically(folder->get(), place.name, appimage_.identity, file);
    if (!replaced) return std::unexpected(replaced.error());
    // The folder descriptor moves into the result, so the caller keeps it open after install
    // returns.
    return shell::InstalledAppImage{.path = appimage_.path,
                                    .folder = *std::move(folder),
                                    .name = place.name,
                                    .file = std::move(replaced->file),
                                    .identity = replaced->identity,
                                    .backup = std::move(replaced->backup),
                                    .previous = std::move(replaced->previous)};
}

// Same folder and name as install, probed without a release file, so this can be asked before any
// download.
std::expected<void, std::string> UpdateChecker::installable() const {
    const Place place = place_of(appimage_.path);
    auto folder = open_folder(place.folder);
    if (!folder) return std::unexpected(folder.error());
    if (auto probe = can_replace_in(folder->get(), place.name); !probe)
        return std::unexpected(place.folder + ": " + probe.error());
    return {};
}

void UpdateChecker::remove_leftovers() const {
    const Place place = place_of(appimage_.path);
    // Does nothing when the folder cannot be opened.
    if (auto folder = open_folder(place.folder)) updates::remove_leftovers(folder->get(), place.name);
}

// Delegates to the other constructor with the configured key, version requirement, running version
// and package kind; on this path the AppImage is always present.
UpdaterBuilder::UpdaterBuilder(const shell::AppHandle& app, shell::RunningAppImage appimage)
    : UpdaterBuilder(app.context().configuration.updater.pubkey,
                     app.context().configuration.updater.require_signed_version,
                     app.context().package.version, app.context().configuration.package_kind,
                     std::move(appimage)) {}

// The key is kept as base64 text and decoded, as a check, only in build.
UpdaterBuilder::UpdaterBuilder(std::string public_key, bool require_signed_version,
                               config::SemanticVersion running, std::string package_kind,
                               std::expected<shell::RunningAppImage, std::string> appimage)
    : package_kind_(std::move(package_kind)), appimage_(std::move(appimage)) {
    checker_.public_key_ = std::move(public_key);
    checker_.require_signed_version_ = require_signed_version;
    checker_.running_ = std::move(running);
}

std::expected<void, std::string> UpdaterBuilder::endpoints(std::vector<url::Url> urls) {
    // All or nothing: one non-https URL rejects the whole list and leaves the earlier endpoints in
    // place.
    if (urls.empty()) return std::unexpected(std::string("no update endpoint"));
    for (const url::Url& url : urls) {
        if (url.scheme() != "https")
            return std::unexpected("update endpoint is not https: " + std::string(url.href()));
    }
    checker_.endpoints_ = std::move(urls);
    return {};
}

// The callback edits the checker's options in place, so later calls see earlier changes.
UpdaterBuilder& UpdaterBuilder::configure_http(const std::function<void(HttpClientOptions&)>& adjust) {
    adjust(checker_.http_);
    return *this;
}

// A zero or negative limit is accepted here and refused by build.
UpdaterBuilder& UpdaterBuilder::timeout(std::chrono::seconds limit) {
    checker_.timeout_ = limit;
    return *this;
}

std::expected<UpdateChecker, std::string> UpdaterBuilder::build() const {
    // Checks run in this order, so the first missing piece is the one reported.
    if (checker_.endpoints_.empty()) return std::unexpected(std::string("no update endpoint"));
    if (checker_.timeout_.count() <= 0) return std::unexpected(std::string("no request time limit"));
    // The decoded key is discarded; this only proves the text decodes before any check runs.
    if (auto key = decode_minisign_public_key(checker_.public_key_); !key)
        return std::unexpected(key.error());
    if (package_kind_ != "appimage")
        return std::unexpected("cannot install a package of kind \"" + package_kind_ + "\"");
    if (!appimage_) return std::unexpected(appimage_.error());
    // The checker is copied, so the builder stays unchanged and build can be called again.
    UpdateChecker checker = checker_;
    checker.appimage_ = *appimage_;
    return checker;
}

}  // namespace tavik::updates
