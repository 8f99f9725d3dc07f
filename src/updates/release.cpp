// Where this installation's releases live, and the release-path rule.
#include "updates/release.h"

#include <array>

#include "config/build_values.h"

namespace tavik::updates {

namespace {

// Pairs a package kind with the target word and artifact kind that name its release file.
struct TargetRow {
    std::string_view package_kind;
    ReleaseTarget target;
};

// Package kinds as the build records them (see TAVIK_PACKAGE_KIND).
constexpr std::array kReleaseTargets = {
    TargetRow{"appimage", {"linux-x64", "AppImage"}},
    TargetRow{"nsis", {"windows-x64", "exe"}},
    TargetRow{"app", {"macos-universal", "app.tar.gz"}},
};

constexpr std::string_view kReleaseRoot = "/downloads/tavik/";

}  // namespace

// Linear scan of the rows; the first row whose kind matches byte for byte wins, and an unknown or
// empty kind gives none.
std::optional<ReleaseTarget> release_target(std::string_view package_kind) {
    for (const TargetRow& row : kReleaseTargets) {
        if (row.package_kind == package_kind) return row.target;
    }
    return std::nullopt;
}

std::string feed_url_text() {
    return "https://" + std::string(config::build::website_host) + std::string(feed_path);
}

// For version "1.2.3" and the appimage row this gives "Tavik-1.2.3-linux-x64.AppImage".
std::string release_file_name(std::string_view version, const ReleaseTarget& target) {
    return "Tavik-" + std::string(version) + "-" + std::string(target.target_word) + "." +
           std::string(target.artifact_kind);
}

bool is_release_download(const url::Url& url, std::string_view version, std::string_view file_name) {
    if (url.scheme() != "https") return false;
    // Requiring a domain host turns away IP literals even if their text matched.
    if (url.host_kind() != url::HostKind::domain || url.hostname() != config::build::website_host)
        return false;
    // An explicit port fails even when it is the default one, since only an empty port text
    // passes.
    if (!url.port().empty()) return false;
    if (!url.username().empty() || !url.password().empty()) return false;
    if (url.query() || url.fragment()) return false;
    // With version "1.2.3" the only accepted path is "/downloads/tavik/1.2.3/" followed by the
    // file name; nothing else is tolerated, not even a trailing slash.
    const std::string expected =
        std::string(kReleaseRoot) + std::string(version) + "/" + std::string(file_name);
    return url.pathname() == expected;
}

}  // namespace tavik::updates
