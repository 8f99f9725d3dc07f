#include "url/url_pattern.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

using tavik::url::Url;
using tavik::url::UrlPattern;

struct UrlPatternMatchCase {
    const char* pattern;
    const char* url;
    bool expected;
    friend void PrintTo(const UrlPatternMatchCase& c, std::ostream* os) {
        *os << c.pattern << " vs " << c.url << (c.expected ? " (match)" : " (no match)");
    }
};

class UrlPatternMatchTest : public testing::TestWithParam<UrlPatternMatchCase> {};

TEST_P(UrlPatternMatchTest, MatchesAsExpected) {
    const UrlPatternMatchCase& c = GetParam();
    auto pattern = UrlPattern::compile(c.pattern);
    ASSERT_TRUE(pattern.has_value()) << pattern.error();
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(pattern->matches(*url), c.expected);
}

// The workspace grant: exactly app.tavik.app over https on the default port.
// Username and password are left out of the pattern, so they match anything:
// credentials in the URL do not change the outcome.
INSTANTIATE_TEST_SUITE_P(
    WorkspaceGrant, UrlPatternMatchTest,
    testing::Values(  //
        UrlPatternMatchCase{"https://app.tavik.app", "https://app.tavik.app/", true},
        UrlPatternMatchCase{"https://app.tavik.app", "https://app.tavik.app/w/42/docs?tab=1#top", true},
        UrlPatternMatchCase{"https://app.tavik.app", "https://APP.Tavik.App/x", true},
        UrlPatternMatchCase{"https://app.tavik.app", "https://app.tavik.app:443/x", true},
        UrlPatternMatchCase{"https://app.tavik.app", "https://u:p@app.tavik.app/", true},
        UrlPatternMatchCase{"https://app.tavik.app/", "https://app.tavik.app/a?b#c", true},
        UrlPatternMatchCase{"https://app.tavik.app", "http://app.tavik.app/", false},
        UrlPatternMatchCase{"https://app.tavik.app", "wss://app.tavik.app/", false},
        UrlPatternMatchCase{"https://app.tavik.app", "https://app.tavik.app:8443/", false},
        UrlPatternMatchCase{"https://app.tavik.app", "https://api.tavik.app/", false},
        UrlPatternMatchCase{"https://app.tavik.app", "https://x.app.tavik.app/", false},
        UrlPatternMatchCase{"https://app.tavik.app", "https://app.tavik.app.evil.com/", false},
        UrlPatternMatchCase{"https://app.tavik.app", "https://app.tavik.app@evil.com/", false}));

// The sub-domain grant: any https host ending in ".tavik.app".
INSTANTIATE_TEST_SUITE_P(
    SubdomainGrant, UrlPatternMatchTest,
    testing::Values(  //
        UrlPatternMatchCase{"https://*.tavik.app", "https://app.tavik.app/", true},
        UrlPatternMatchCase{"https://*.tavik.app", "https://a.b.tavik.app/p?q#f", true},
        UrlPatternMatchCase{"https://*.tavik.app", "https://x.tavik.app:443/", true},
        UrlPatternMatchCase{"https://*.tavik.app", "https://u:p@x.tavik.app/", true},
        UrlPatternMatchCase{"https://*.tavik.app", "https://tavik.app/", false},
        UrlPatternMatchCase{"https://*.tavik.app", "https://evil-tavik.app/", false},
        UrlPatternMatchCase{"https://*.tavik.app", "https://app.tavik.app.evil.com/", false},
        UrlPatternMatchCase{"https://*.tavik.app", "https://x.tavik.app@evil.com/", false},
        UrlPatternMatchCase{"https://*.tavik.app", "http://x.tavik.app/", false},
        UrlPatternMatchCase{"https://*.tavik.app", "https://x.tavik.app:8443/", false}));

// Wildcards and escapes inside other components, and fixed text that only
// matches once canonicalized the same way as the URL.
INSTANTIATE_TEST_SUITE_P(
    OtherComponents, UrlPatternMatchTest,
    testing::Values(  //
        UrlPatternMatchCase{"https://x.test/foo/*", "https://x.test/foo/", true},
        UrlPatternMatchCase{"https://x.test/foo/*", "https://x.test/foo/bar/baz?q", true},
        UrlPatternMatchCase{"https://x.test/foo/*", "https://x.test/foo", false},
        UrlPatternMatchCase{"https://x.test/foo/*", "https://x.test/foobar", false},
        UrlPatternMatchCase{"https://x.test/*/edit", "https://x.test/a/b/edit", true},
        UrlPatternMatchCase{"https://x.test/*/edit", "https://x.test/edit", false},
        UrlPatternMatchCase{"https://x.test/a*b*b", "https://x.test/abb", true},
        UrlPatternMatchCase{"https://x.test/a*b*b", "https://x.test/ab", false},
        UrlPatternMatchCase{"https://x.test/*-*-*", "https://x.test/a-b", false},
        UrlPatternMatchCase{"https://x.test/docs", "https://x.test/docs/", false},
        UrlPatternMatchCase{"https://x.test/a\\*b", "https://x.test/a*b", true},
        UrlPatternMatchCase{"https://x.test/a\\*b", "https://x.test/axb", false},
        UrlPatternMatchCase{"https://x.test/c\\+\\+/\\:id", "https://x.test/c++/:id", true},
        UrlPatternMatchCase{"https://x.test/a b/../c d", "https://x.test/c%20d", true},
        UrlPatternMatchCase{"https://x.test/p?q=*", "https://x.test/p?q=1#f", true},
        UrlPatternMatchCase{"https://x.test/p?q=*", "https://x.test/p?r=1", false},
        UrlPatternMatchCase{"https://x.test/p#top", "https://x.test/p?any#top", true},
        UrlPatternMatchCase{"https://x.test/p#top", "https://x.test/p#bottom", false},
        UrlPatternMatchCase{"https://app-*.tavik.app", "https://app-pr-12.tavik.app/", true},
        UrlPatternMatchCase{"https://app-*.tavik.app", "https://app.tavik.app/", false},
        UrlPatternMatchCase{"https://bücher.test", "https://xn--bcher-kva.test/", true},
        UrlPatternMatchCase{"https://0x7f.0.0.1", "https://127.0.0.1/", true},
        UrlPatternMatchCase{"https://[0\\:0\\:\\:1]:8443", "https://[::1]:8443/", true},
        UrlPatternMatchCase{"https://x.test:*", "https://x.test/", true},
        UrlPatternMatchCase{"https://x.test:*", "https://x.test:8443/", true},
        UrlPatternMatchCase{"https://x.test:08443", "https://x.test:8443/", true},
        UrlPatternMatchCase{"*://x.test/a", "wss://x.test/a", true},
        UrlPatternMatchCase{"*://x.test/a", "https://y.test/a", false},
        UrlPatternMatchCase{"HTTPS://x.test:443", "https://x.test/", true}));

struct UrlPatternComponentsCase {
    const char* pattern;
    // protocol, username, password, hostname, port, pathname, search, hash
    std::array<const char*, 8> expected;
    friend void PrintTo(const UrlPatternComponentsCase& c, std::ostream* os) { *os << c.pattern; }
};

class UrlPatternComponentsTest : public testing::TestWithParam<UrlPatternComponentsCase> {};

// How the string splits into components decides what a grant covers, so the
// rules for components that are not written are checked directly.
TEST_P(UrlPatternComponentsTest, SplitsAndCanonicalizes) {
    const UrlPatternComponentsCase& c = GetParam();
    auto pattern = UrlPattern::compile(c.pattern);
    ASSERT_TRUE(pattern.has_value()) << pattern.error();
    const std::array<std::string_view, 8> actual = {
        pattern->protocol(), pattern->username(), pattern->password(), pattern->hostname(),
        pattern->port(),     pattern->pathname(), pattern->search(),   pattern->hash()};
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i], c.expected[i]) << "component " << i << " of " << c.pattern;
    }
}

INSTANTIATE_TEST_SUITE_P(
    ConstructorStrings, UrlPatternComponentsTest,
    testing::Values(  //
                      // Host with no port: port must be empty; everything after the host,
                      // and the credentials, are wildcards.
        UrlPatternComponentsCase{"https://app.tavik.app",
                                 {"https", "*", "*", "app.tavik.app", "", "*", "*", "*"}},
        UrlPatternComponentsCase{"HTTPS://*.Tavik.APP:443/",
                                 {"https", "*", "*", "*.tavik.app", "", "*", "*", "*"}},
        // A written hash makes the skipped search empty; the client widens an
        // empty search and a "/" pathname back to wildcards.
        UrlPatternComponentsCase{"https://x.test#f", {"https", "*", "*", "x.test", "", "*", "*", "f"}},
        UrlPatternComponentsCase{"https://x.test:8443/a/./b/../c?q=1#f",
                                 {"https", "*", "*", "x.test", "8443", "/a/c", "q=1", "f"}},
        // Only a username is written: the password is still a wildcard.
        UrlPatternComponentsCase{"https://me@x.test/p", {"https", "me", "*", "x.test", "", "/p", "*", "*"}},
        // An escaped ':' keeps "secret" from reading as a named group.
        UrlPatternComponentsCase{"https://me\\:s cret@x.test/",
                                 {"https", "me", "s%20cret", "x.test", "", "*", "*", "*"}},
        UrlPatternComponentsCase{"https://x.test/a b/*.pdf",
                                 {"https", "*", "*", "x.test", "", "/a%20b/*.pdf", "*", "*"}},
        UrlPatternComponentsCase{"https://x.test/\\*", {"https", "*", "*", "x.test", "", "/\\*", "*", "*"}}));

struct UrlPatternErrorCase {
    const char* pattern;
    const char* error;  // expected to appear in the error text
    friend void PrintTo(const UrlPatternErrorCase& c, std::ostream* os) { *os << c.pattern; }
};

class UrlPatternErrorTest : public testing::TestWithParam<UrlPatternErrorCase> {};

TEST_P(UrlPatternErrorTest, RefusesAtCompile) {
    const UrlPatternErrorCase& c = GetParam();
    auto pattern = UrlPattern::compile(c.pattern);
    ASSERT_FALSE(pattern.has_value()) << c.pattern << " compiled to hostname " << pattern->hostname()
                                      << " pathname " << pattern->pathname();
    EXPECT_NE(pattern.error().find(c.error), std::string::npos) << pattern.error();
}

INSTANTIATE_TEST_SUITE_P(
    UnsupportedSyntax, UrlPatternErrorTest,
    testing::Values(  //
        UrlPatternErrorCase{"https://:sub.tavik.app",
                            "unsupported URL pattern syntax: named group in hostname"},
        // ":secret" reads as a named group, so the credentials stay one username.
        UrlPatternErrorCase{"https://me:secret@x.test", "named group in username"},
        UrlPatternErrorCase{"https://x.test/doc/:id",
                            "unsupported URL pattern syntax: named group in pathname"},
        UrlPatternErrorCase{"https://x.test/(\\d+)", "regular expression group in pathname"},
        UrlPatternErrorCase{"(http|https)://x.test", "regular expression group in protocol"},
        UrlPatternErrorCase{"https://{app,api}.tavik.app", "'{...}' group in hostname"},
        UrlPatternErrorCase{"https://x.test/*?", "modifier after a wildcard in pathname"},
        UrlPatternErrorCase{"https://x.test/**", "modifier after a wildcard in pathname"},
        UrlPatternErrorCase{"https://x.test/a+", "unescaped '+' in pathname"},
        UrlPatternErrorCase{"https://10.0.0.*", "wildcard inside an IP address"}));

INSTANTIATE_TEST_SUITE_P(InvalidPatterns, UrlPatternErrorTest,
                         testing::Values(  //
                             UrlPatternErrorCase{"", "no protocol"},
                             UrlPatternErrorCase{"/docs/*", "no protocol"},
                             UrlPatternErrorCase{"app.tavik.app", "no protocol"},
                             UrlPatternErrorCase{"https://x.test/a\\", "trailing backslash in pathname"},
                             // Colons in a pattern's IPv6 host must be escaped.
                             UrlPatternErrorCase{"https://[::1]", "':' not followed by a name"},
                             UrlPatternErrorCase{"https://exa mple.test", "invalid hostname"},
                             UrlPatternErrorCase{"https://x.test:65536", "invalid port"},
                             UrlPatternErrorCase{"https://x.test:8a", "invalid port"}));
