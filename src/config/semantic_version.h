// Semantic versions (semver.org 2.0.0): parsing and precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tavik::config {

struct SemanticVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;  // dot-separated identifiers, empty for a release
    std::string build;        // ignored by precedence

    static std::expected<SemanticVersion, std::string> parse(std::string_view text);
    std::string to_string() const;
    // Precedence: build metadata does not count; a pre-release sorts before its release.
    std::strong_ordering operator<=>(const SemanticVersion& other) const;
    bool operator==(const SemanticVersion& other) const { return (*this <=> other) == 0; }
};

}  // namespace tavik::config
