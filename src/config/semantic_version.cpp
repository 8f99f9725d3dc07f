/*
 * Parses semantic version text into three numbers plus pre-release and build strings, prints it
 * back, and orders versions by precedence. parse strips build metadata after the first '+', then
 * the pre-release after the first '-' of what remains, and then requires exactly three numeric
 * core fields. The helpers above serve both parse and operator<=>, which compares the core numbers
 * first and then the pre-release identifiers one by one.
 */
#include "config/semantic_version.h"

#include <vector>

namespace tavik::config {

namespace {

bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool is_identifier(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Always returns at least one part. Empty input gives one empty part, and adjacent separators give
// an empty part between them, so "1.0.0-a..b" yields an empty identifier that the callers reject.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        std::size_t at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// Numeric identifiers may not have leading zeros.
bool is_numeric_identifier(std::string_view s) {
    return is_digits(s) && (s.size() == 1 || s[0] != '0');
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view s) {
    // The 19-digit cap keeps the loop from overflowing, because 9999999999999999999 is below 2^64;
    // a 20-digit number is refused even when it would fit.
    if (!is_numeric_identifier(s) || s.size() > 19)
        return std::unexpected(std::string("invalid version number"));
    std::uint64_t value = 0;
    for (char c : s)
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    bool a_numeric = is_digits(a), b_numeric = is_digits(b);
    if (a_numeric && b_numeric) {
        // For example, "10" against "9" compares size 2 against size 1, so 10 ranks higher without
        // either being converted to a number.
        if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros, so longer is larger
        return a.compare(b) <=> 0;
    }
    // Numeric identifiers sort below alphanumeric ones, so "1" ranks below "alpha".
    if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::expected<SemanticVersion, std::string> SemanticVersion::parse(std::string_view text) {
    auto fail = [text] { return std::unexpected("invalid semantic version: " + std::string(text)); };
    SemanticVersion version;
    std::string_view rest = text;
    // Build metadata is cut off first, so a hyphen inside it, as in "1.0.0+exp.sha-5", stays in
    // build instead of starting a pre-release.
    if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
        version.build = std::string(rest.substr(plus + 1));
        for (auto id : split(version.build, '.')) {
            if (!is_identifier(id)) return fail();
        }
        rest = rest.substr(0, plus);
    }
    if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(rest.substr(dash + 1));
        for (auto id : split(version.pre_release, '.')) {
            // All-digit identifiers may not have leading zeros, so "1.0.0-01" fails while
            // "1.0.0-0a" passes as alphanumeric.
            if (!is_identifier(id) || (is_digits(id) && !is_numeric_identifier(id))) return fail();
        }
        rest = rest.substr(0, dash);
    }
    auto core = split(rest, '.');
    if (core.size() != 3) return fail();
    auto major = parse_number(core[0]), minor = parse_number(core[1]), patch = parse_number(core[2]);
    if (!major || !minor || !patch) return fail();
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::string SemanticVersion::to_string() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre_release.empty()) out += "-" + pre_release;
    if (!build.empty()) out += "+" + build;
    return out;
}

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
    if (auto c = major <=> other.major; c != 0) return c;
    if (auto c = minor <=> other.minor; c != 0) return c;
    if (auto c = patch <=> other.patch; c != 0) return c;
    if (pre_release.empty() || other.pre_release.empty()) {
        // When both are empty the result is equal; otherwise the side with the empty pre-release
        // wins, since true orders above false.
        return pre_release.empty() <=> other.pre_release.empty();  // a release outranks its pre-releases
    }
    auto mine = split(pre_release, '.'), theirs = split(other.pre_release, '.');
    for (std::size_t i = 0; i < mine.size() && i < theirs.size(); ++i) {
        if (auto c = compare_identifiers(mine[i], theirs[i]); c != 0) return c;
    }
    // When all shared identifiers match, the side with more identifiers ranks higher, so "alpha"
    // is below "alpha.1".
    return mine.size() <=> theirs.size();
}

}  // namespace tavik::config
