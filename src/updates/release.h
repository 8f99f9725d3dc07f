// Where this installation's releases live: the release target of each
// package kind, the feed URL, the release file name and the rule every
// offered download must pass before the user is asked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "url/url.h"

namespace tavik::updates {

struct ReleaseTarget {
    std::string_view target_word;
    std::string_view artifact_kind;
};

// Only package kinds that can replace themselves have a row; every other
// kind (deb, rpm, pacman, msi, dmg, none) has none and never checks.
std::optional<ReleaseTarget> release_target(std::string_view package_kind);

inline constexpr std::string_view feed_path = "/downloads/tavik/desktop-updater.json";

// https, the product website host, the feed path; nothing else.
std::string feed_url_text();

// "Tavik-" version "-" target word "." artifact kind.
std::string release_file_name(std::string_view version, const ReleaseTarget& target);

// True only for https on exactly the product website host, no port,
// no credentials, no query or fragment, and the path
// "/downloads/tavik/" version "/" file name byte for byte.
bool is_release_download(const url::Url& url, std::string_view version, std::string_view file_name);

}  // namespace tavik::updates
