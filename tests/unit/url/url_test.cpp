/*
 * Tests for Url parsing, with and without a base. They check the exact error text a failed parse
 * returns, and accessors that tell an absent query or fragment from an empty one. Other cases
 * cover default-port elision, host classification, relative resolution, and copies that share
 * serialized storage across threads.
 */
#include "url/url.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using tavik::url::HostKind;
using tavik::url::Url;

// Each row pairs an input with its exact failure text; the streamed href() runs only if the
// assertion fails, so it is never called on a failed result.
TEST(Url, FailuresCarryReadableTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "invalid URL: missing scheme"},
        {"app.tavik.app/path", "invalid URL: missing scheme"},
        {"https://", "invalid URL: empty host"},
        {"https://user@/", "invalid URL: credentials without a host"},
        {"https://a b/", "invalid URL: forbidden character in host"},
        {"https://host:99999/", "invalid URL: port out of range"},
        {"https://host:12a/", "invalid URL: invalid port"},
        {"https://[::1/", "invalid URL: invalid IPv6 address"},
        {"https://1.2.3.256/", "invalid URL: invalid IPv4 address"},
        {"https://\xE2\x80\x8D.example/", "invalid URL: invalid domain name"},  // lone ZWJ fails ContextJ
    };
    for (const auto& [input, text] : cases) {
        auto url = Url::parse(input);
        ASSERT_FALSE(url.has_value()) << input << " parsed as " << url->href();
        EXPECT_EQ(url.error(), text) << input;
    }
    // A string base is parsed first, and its failure is reported as its own text rather than as a
    // failure of the relative input.
    auto bad_base = Url::parse("path", std::string_view("not a url"));
    ASSERT_FALSE(bad_base.has_value());
    EXPECT_EQ(bad_base.error(), "invalid URL: invalid base URL");
}

// search() and hash() give "" both when the part is absent and when it is empty, while query() and
// fragment() give nullopt only when absent.
TEST(Url, RecordLevelAccessorsTellNullFromEmpty) {
    auto empty = Url::parse("https://app.tavik.app/?#");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->search(), "");
    EXPECT_EQ(empty->hash(), "");
    EXPECT_EQ(empty->query(), std::optional<std::string_view>(""));
    EXPECT_EQ(empty->fragment(), std::optional<std::string_view>(""));

    auto none = Url::parse("https://app.tavik.app/");
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->query(), std::nullopt);
    EXPECT_EQ(none->fragment(), std::nullopt);

    auto full = Url::parse("https://u:p@app.tavik.app:8443/a?b=1#c");
    ASSERT_TRUE(full.has_value());
    EXPECT_TRUE(full->has_credentials());
    EXPECT_EQ(full->port_number(), 8443);
    // host() appends the port because 8443 is not the https default.
    EXPECT_EQ(full->host(), "app.tavik.app:8443");
    EXPECT_EQ(full->query(), std::optional<std::string_view>("b=1"));
    EXPECT_EQ(full->fragment(), std::optional<std::string_view>("c"));
}

// Each scheme's default port, including "0443" which reads as 443, is stored as no port, so port()
// is empty; the upper-case hostname comes back lower-cased.
TEST(Url, DefaultPortIsStoredAsNone) {
    for (const char* input :
         {"https://APP.Tavik.app:443/", "http://app.tavik.app:80/", "wss://app.tavik.app:0443/"}) {
        auto url = Url::parse(input);
        ASSERT_TRUE(url.has_value()) << input;
        EXPECT_EQ(url->port_number(), std::nullopt) << input;
        EXPECT_EQ(url->port(), "") << input;
        EXPECT_EQ(url->hostname(), "app.tavik.app") << input;
    }
}

TEST(Url, HostKinds) {
    // "0x7f.1" is hex plus a shortened form yet still counts as ipv4; file with "///" has an empty
    // host, the custom scheme an opaque one, and mailto none.
    const std::pair<const char*, HostKind> cases[] = {
        {"https://app.tavik.app/", HostKind::domain},
        {"http://127.0.0.1:4711/", HostKind::ipv4},
        {"http://0x7f.1/", HostKind::ipv4},
        {"http://[::1]/", HostKind::ipv6},
        {"tavik://localhost/launch.html", HostKind::opaque},
        {"file:///etc/hosts", HostKind::empty},
        {"mailto:someone@example.com", HostKind::none},
    };
    for (const auto& [input, kind] : cases) {
        auto url = Url::parse(input);
        ASSERT_TRUE(url.has_value()) << input;
        EXPECT_EQ(url->host_kind(), kind) << input;
    }
}

TEST(Url, ResolvesAgainstParsedBase) {
    auto base = Url::parse("https://app.tavik.app/a/b?q#f");
    ASSERT_TRUE(base.has_value());
    // From base path /a/b, "../c" climbs past b and a to give /c; the base query and fragment are
    // dropped.
    auto relative = Url::parse("../c?x=1", &*base);
    ASSERT_TRUE(relative.has_value());
    EXPECT_EQ(relative->href(), "https://app.tavik.app/c?x=1");
    auto callback =
        Url::parse("/tavik/desktop/callback?code=a&state=b", std::string_view("http://127.0.0.1:5123/"));
    ASSERT_TRUE(callback.has_value());
    EXPECT_EQ(callback->origin(), "http://127.0.0.1:5123");
    EXPECT_EQ(callback->pathname(), "/tavik/desktop/callback");
}

TEST(Url, CopiesShareStorageAcrossThreads) {
    auto url = Url::parse("https://app.tavik.app/workspace?x=1#y");
    ASSERT_TRUE(url.has_value());
    std::vector<std::thread> readers;
    // Each thread owns one slot, so no two threads write the same int, and each slot must reach
    // 1000.
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([copy = *url, &slot = ok[t]] {
            for (int i = 0; i < 1000; ++i) {
                Url local = copy;
                slot += local.origin() == "https://app.tavik.app" && local.hash() == "#y";
            }
        });
    }
    for (auto& r : readers)
        r.join();
    for (int count : ok)
        EXPECT_EQ(count, 1000);
    // Equal data pointers show the copy reuses the original href buffer.
    EXPECT_EQ(url->href().data(), Url(*url).href().data());  // a copy shares, never re-serializes
}
