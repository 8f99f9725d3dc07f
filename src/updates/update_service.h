// The update service: the feed request, the version comparison, the download,
// the minisign check and the in-place installation of an AppImage.
//
// Every call of the checker blocks (network, disk) and belongs on a blocking
// worker, never on the main thread or an async worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/semantic_version.h"
#include "shell/app/running_appimage.h"
#include "updates/atomic_replace.h"
#include "updates/update_feed.h"
#include "url/url.h"

typedef struct _GTlsDatabase GTlsDatabase;

namespace tavik::shell {
class AppHandle;
}

namespace tavik::updates {

// The largest release file the service holds in memory.
inline constexpr std::size_t max_download_size = std::size_t{1} << 30;

struct HttpClientOptions {
    bool follow_redirects = true;
    // Certificates to trust instead of the system's store; null for the system's.
    GTlsDatabase* tls_database = nullptr;
};

struct HttpAnswer {
    unsigned status = 0;
    std::vector<std::uint8_t> body;
};

// One GET over https with libsoup. `timeout` covers connecting, the request
// and the whole body. A body over `max_body` bytes fails; so does a 3xx when
// redirects are not followed, and any scheme but https.
std::expected<HttpAnswer, std::string> http_get(const url::Url& url, const HttpClientOptions& options,
                                                std::chrono::seconds timeout, std::size_t max_body,
                                                std::optional<std::string> accept = std::nullopt);

// The platform keys of this client's entry in the feed, most specific first.
inline constexpr std::string_view update_platform_keys[] = {"linux-x86_64-appimage", "linux-x86_64"};

class UpdateChecker {
public:
    // Feed request and comparison with the running version.
    std::expected<std::optional<UpdateOffer>, std::string> check() const;
    // The whole release file; the callbacks report each received chunk and the end.
    std::expected<std::vector<std::uint8_t>, std::string> download(
        const UpdateOffer& offer,
        const std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>& on_chunk,
        const std::function<void()>& on_finished) const;
    // The offer's signature with the configured key, its trusted comment naming
    // `file_name` (and the version, when required).
    std::expected<void, std::string> verify(const UpdateOffer& offer, std::string_view file_name,
                                            std::span<const std::uint8_t> file) const;
    // Replaces the running AppImage with `file`, which must be an x86-64
    // AppImage whose runtime finds its image (shell::check_appimage), and only
    // while the AppImage's path still holds the file the runtime runs. The
    // old file stays as a hidden backup beside it; what the restart needs to
    // start the new one (or go back) comes back.
    std::expected<shell::InstalledAppImage, ReplaceFailure> install(std::span<const std::uint8_t> file) const;
    // Whether the AppImage's folder takes the replacement; otherwise why not.
    std::expected<void, std::string> installable() const;
    // Removes what earlier installations left beside the AppImage: a backup
    // kept for the restart, files a killed one was writing.
    void remove_leftovers() const;

    const std::string& install_path() const { return appimage_.path; }

private:
    friend class UpdaterBuilder;
    UpdateChecker() = default;

    std::vector<url::Url> endpoints_;
    HttpClientOptions http_;
    std::chrono::seconds timeout_{};
    std::string public_key_;
    bool require_signed_version_ = true;
    config::SemanticVersion running_;
    shell::RunningAppImage appimage_;
};

// Set-up of the checker: the update settings and running version come from
// the application's context; the AppImage to replace (the one this process
// runs from, see shell/app/running_appimage.h), the endpoints, HTTP options and the
// time limit come from the caller.
class UpdaterBuilder {
public:
    UpdaterBuilder(const shell::AppHandle& app, shell::RunningAppImage appimage);
    // For tests: the same from explicit values; `appimage` is the file to
    // replace, or why there is none.
    UpdaterBuilder(std::string public_key, bool require_signed_version, config::SemanticVersion running,
                   std::string package_kind, std::expected<shell::RunningAppImage, std::string> appimage);

    // At least one URL, all https.
    std::expected<void, std::string> endpoints(std::vector<url::Url> urls);
    UpdaterBuilder& configure_http(const std::function<void(HttpClientOptions&)>& adjust);
    UpdaterBuilder& timeout(std::chrono::seconds limit);
    // Fails without endpoints, with an unreadable public key, or without an
    // AppImage to replace.
    std::expected<UpdateChecker, std::string> build() const;

private:
    UpdateChecker checker_;
    std::string package_kind_;
    std::expected<shell::RunningAppImage, std::string> appimage_;
};

}  // namespace tavik::updates
