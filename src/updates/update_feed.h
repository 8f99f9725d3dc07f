// Reading the release feed: the answer to one GET of the feed URL becomes an
// offer, no offer, or a failed check. Pure, so any answer can be thrown at it.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/semantic_version.h"
#include "url/url.h"

namespace tavik::updates {

// A feed answer is read only up to this size; a longer body is a failed check.
inline constexpr std::size_t max_feed_size = 1024 * 1024;
// A longer version text (leading v's included) makes the feed unreadable.
inline constexpr std::size_t max_version_length = 64;

struct UpdateOffer {
    config::SemanticVersion version;
    std::string version_text;  // canonical text of `version`
    url::Url download_url;
    std::string signature;  // base64 of the minisign signature file
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};

// Leading letters v dropped ("vv1.2.3" reads as "1.2.3").
std::string_view drop_leading_v(std::string_view text);

// RFC 3339 date-time (its section 5.6 grammar, with the range of every field).
bool is_rfc3339_date_time(std::string_view text);

// `status` is the HTTP status; 204 is no update and any other status outside
// 200..299 a failure. `platform_keys` are tried in order; the first entry
// carrying both `url` and `signature` wins. An offer comes only for a version
// strictly newer than `running`.
std::expected<std::optional<UpdateOffer>, std::string> read_update_feed(
    unsigned status, std::string_view body, const config::SemanticVersion& running,
    std::span<const std::string_view> platform_keys);

}  // namespace tavik::updates
