// URL patterns written as one string, such as "https://*.tavik.app", and
// matched against parsed URLs.
//
// A pattern has eight components (protocol, username, password, hostname,
// port, pathname, search, hash). Each component is fixed text with any number
// of `*` wildcards; a wildcard stands for any run of code points, including
// none. A backslash makes the next character literal ("\*" is a star). Named
// groups (":id"), regular expressions ("(\d+)"), "{...}" groups and modifiers
// ("?", "+", "*" after a wildcard) are refused by compile() rather than read
// some other way.
//
// Components the string leaves out follow the usual URL pattern rules: the
// ones after the last given component, and username and password when no
// credentials are written, match anything; a hostname with no port only
// matches URLs without a port (a scheme's default port counts as no port).
// On top of that an empty or "/" pathname, an empty search and an empty hash
// match anything, so "https://app.tavik.app/" covers every page of that host.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.h"

namespace tavik::url {

class UrlPattern {
public:
    // Fails with "unsupported URL pattern syntax: ..." for syntax outside the
    // fixed-text-and-wildcard subset, or "invalid URL pattern: ..." otherwise.
    static std::expected<UrlPattern, std::string> compile(std::string_view constructor_string);

    // Compares every component with the URL's, case-sensitively. Allocates nothing.
    bool matches(const Url& url) const;

    // Each component's pattern after canonicalization, written back in pattern
    // syntax ("*" for a wildcard, "\" before a literal special character).
    std::string_view protocol() const { return components_[0].text(); }
    std::string_view username() const { return components_[1].text(); }
    std::string_view password() const { return components_[2].text(); }
    std::string_view hostname() const { return components_[3].text(); }
    std::string_view port() const { return components_[4].text(); }
    std::string_view pathname() const { return components_[5].text(); }
    std::string_view search() const { return components_[6].text(); }
    std::string_view hash() const { return components_[7].text(); }

    // One component: literal pieces with a wildcard between each two.
    class Glob {
    public:
        Glob() = default;
        explicit Glob(std::vector<std::string> pieces);

        bool matches(std::string_view value) const;
        bool has_wildcard() const { return pieces_.size() > 1; }
        // The literal text; meaningful only without a wildcard.
        std::string_view fixed_text() const { return pieces_.front(); }
        std::string_view text() const { return text_; }

    private:
        std::vector<std::string> pieces_{std::string()};
        std::string text_;
    };

private:
    UrlPattern() = default;

    std::array<Glob, 8> components_;
};

}  // namespace tavik::url
