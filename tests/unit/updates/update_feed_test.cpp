/*
 * Tests read_update_feed, which turns an HTTP status and body into an error, no update, or an
 * offer for a version newer than the running 0.1.2. The offer's download is chosen by the platform
 * keys in kKeys, tried in order. The result is a std::expected holding an optional: an error for
 * anything unreadable, and an empty optional for 204 or for a version that is not newer.
 * is_rfc3339_date_time, which pub_date must satisfy, is tested at the end.
 */
#include "updates/update_feed.h"

#include <gtest/gtest.h>

#include <string>

using tavik::config::SemanticVersion;
using tavik::updates::is_rfc3339_date_time;
using tavik::updates::read_update_feed;
using tavik::updates::UpdateOffer;

namespace {

// Order matters: a complete entry under the first key is taken before the second key is looked at.
constexpr std::string_view kKeys[] = {"linux-x86_64-appimage", "linux-x86_64"};
const SemanticVersion kRunning = *SemanticVersion::parse("0.1.2");
const std::string kUrl = "https://tavik.app/downloads/tavik/1.4.0/Tavik-1.4.0-linux-x64.AppImage";

// Status defaults to 200, so most cases vary only the body.
auto read(std::string_view body, unsigned status = 200) {
    return read_update_feed(status, body, kRunning, kKeys);
}

// The offer the document yields; a failure or "no update" fails the test.
UpdateOffer offer_of(std::string_view body) {
    // ADD_FAILURE records the failure but lets the function continue, so both failing paths fall
    // through to the return below.
    auto result = read(body);
    if (!result) {
        ADD_FAILURE() << result.error() << " for " << body;
    } else if (!*result) {
        ADD_FAILURE() << "no offer for " << body;
    } else {
        return **result;
    }
    // Built from empty fields and a parseable URL, so later expectations on it fail instead of
    // dereferencing an empty result.
    return UpdateOffer{.version = {},
                       .version_text = {},
                       .download_url = *tavik::url::Url::parse("about:blank"),
                       .signature = {},
                       .notes = {},
                       .pub_date = {}};
}

}  // namespace

TEST(UpdateFeed, StatusDecidesBeforeTheBody) {
    // A 204 means no update and the body is never parsed.
    auto none = read("not even JSON", 204);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // Any non-2xx status is an error even with a valid document, while 299 still counts as
    // success.
    for (unsigned status : {100u, 199u, 301u, 302u, 304u, 400u, 404u, 500u, 503u})
        EXPECT_FALSE(read(R"({"version":"9.0.0","url":"https://x/","signature":"s"})", status)) << status;
    EXPECT_TRUE(read(R"({"version":"9.0.0","url":"https://x/","signature":"s"})", 299));
}

TEST(UpdateFeed, TopLevelDownloadAndFields) {
    // Unknown fields such as "other" are ignored; notes and pub_date pass through unchanged.
    auto offer = offer_of(R"({"version":"1.4.0","notes":"Fixes","pub_date":"2026-01-02T03:04:05Z",)"
                          R"("url":")" +
                          kUrl + R"(","signature":"c2ln","other":[1,2]})");
    EXPECT_EQ(offer.version_text, "1.4.0");
    EXPECT_EQ(offer.download_url.href(), kUrl);
    EXPECT_EQ(offer.signature, "c2ln");
    EXPECT_EQ(offer.notes, "Fixes");
    EXPECT_EQ(offer.pub_date, "2026-01-02T03:04:05Z");
}

TEST(UpdateFeed, VersionKeyNameAndLeadingVs) {
    // Any number of leading lower-case v's is dropped from the stored text, and name is read only
    // when version is absent.
    const std::pair<std::string, std::string> cases[] = {
        {R"("version":"v1.4.0")", "1.4.0"},
        {R"("version":"vvv1.4.0")", "1.4.0"},
        {R"("name":"v2.0.0-beta.1+7")", "2.0.0-beta.1+7"},
        {R"("version":"1.4.0","name":"9.9.9")", "1.4.0"},  // name only stands in for a missing version
    };
    for (const auto& [fields, canonical] : cases) {
        auto offer = offer_of("{" + fields + R"(,"url":")" + kUrl + R"(","signature":"s"})");
        EXPECT_EQ(offer.version_text, canonical) << fields;
    }
}

TEST(UpdateFeed, OnlyStrictlyNewerVersionsAreOffered) {
    // Ordering against 0.1.2 follows semantic precedence. Build metadata is ignored, so
    // 0.1.2+build.5 equals it. A pre-release of 0.1.2 is older and one of 0.1.3 newer, and numbers
    // compare numerically, so 10.0.0 beats 1.0.0.
    const std::pair<const char*, bool> cases[] = {
        {"0.1.2", false},      {"0.1.1", false},  {"0.0.9", false},      {"0.1.2+build.5", false},
        {"0.1.2-rc.1", false}, {"v0.1.2", false}, {"0.1.3-alpha", true}, {"0.1.3", true},
        {"0.2.0", true},       {"1.0.0", true},   {"10.0.0", true},
    };
    for (const auto& [version, offered] : cases) {
        auto result =
            read(std::string(R"({"version":")") + version + R"(","url":")" + kUrl + R"(","signature":"s"})");
        // Every one of these reads successfully; only whether an offer comes back varies.
        ASSERT_TRUE(result) << version << ": " << result.error();
        EXPECT_EQ(result->has_value(), offered) << version;
    }
}

TEST(UpdateFeed, PlatformKeysInOrderAndOnlyCompleteEntries) {
    const std::string other = "https://tavik.app/other";
    // In the first case the second key comes first in the object, yet the first key of kKeys wins.
    // Entries whose signature is missing or not a string are skipped.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"linux-x86_64":{"url":")" + other + R"(","signature":"b"},"linux-x86_64-appimage":{"url":")" +
             kUrl + R"(","signature":"a"}})",
         kUrl},
        {R"({"linux-x86_64":{"url":")" + kUrl + R"(","signature":"b"}})", kUrl},
        // An entry without its signature does not count; the next key does.
        {R"({"linux-x86_64-appimage":{"url":")" + other + R"("},"linux-x86_64":{"url":")" + kUrl +
             R"(","signature":"b"}})",
         kUrl},
        {R"({"linux-x86_64-appimage":{"url":")" + other + R"(","signature":7},"linux-x86_64":{"url":")" +
             kUrl + R"(","signature":"b"}})",
         kUrl},
    };
    for (const auto& [platforms, url] : cases) {
        // Platforms win over a top-level download.
        auto offer =
            offer_of(R"({"version":"1.4.0","url":"https://tavik.app/top","signature":"t","platforms":)" +
                     platforms + "}");
        EXPECT_EQ(offer.download_url.href(), url) << platforms;
    }
}

TEST(UpdateFeed, UnreadableDocumentsFailTheCheck) {
    const std::string download = R"("url":")" + kUrl + R"(","signature":"s")";
    // Every body must give an error, not "no update". The platforms object holding only
    // linux-aarch64 fails even with a top-level download beside it, so a platforms object matching
    // none of kKeys is not rescued.
    const std::string cases[] = {
        "",
        "[]",
        "\"1.4.0\"",
        "{",
        R"({"version":"1.4.0","url":")" + kUrl + R"(","signature":"s"} trailing)",
        "{" + download + "}",                        // no version
        R"({"version":1.4,)" + download + "}",       // not a text
        R"({"version":"1.4",)" + download + "}",     // not a semantic version
        R"({"version":"V1.4.0",)" + download + "}",  // only lower-case v's are dropped
        R"({"version":" 1.4.0",)" + download + "}",
        R"({"version":"01.4.0",)" + download + "}",
        R"({"version":"1.4.0"})",                          // no download at all
        R"({"version":"1.4.0","url":")" + kUrl + R"("})",  // no signature
        R"({"version":"1.4.0","signature":"s"})",          // no url
        R"({"version":"1.4.0","url":"/relative","signature":"s"})",
        R"({"version":"1.4.0","url":"https://[::1","signature":"s"})",
        R"({"version":"1.4.0","url":")" + kUrl + R"(","signature":["s"]})",
        R"({"version":"1.4.0","notes":5,)" + download + "}",
        R"({"version":"1.4.0","pub_date":"yesterday",)" + download + "}",
        R"({"version":"1.4.0","pub_date":17,)" + download + "}",
        R"({"version":"1.4.0","platforms":[],)" + download + "}",
        R"({"version":"1.4.0","platforms":{"linux-aarch64":{"url":")" + kUrl + R"(","signature":"s"}},)" +
            download + "}",
        R"({"version":"1.4.0","platforms":{}})",
    };
    for (const std::string& body : cases)
        EXPECT_FALSE(read(body)) << body;
}

TEST(UpdateFeed, VersionsLongerThan64CharactersAreUnreadable) {
    const auto feed = [](const std::string& version) {
        return read(R"({"version":")" + version + R"(","url":")" + kUrl + R"(","signature":"s"})");
    };
    // Long but valid semantic versions, prompt text included.
    const std::string at_limit = "1.4.0-" + std::string(58, 'a');
    ASSERT_EQ(at_limit.size(), 64u);
    auto fits = feed(at_limit);
    ASSERT_TRUE(fits) << fits.error();
    EXPECT_EQ((*fits)->version_text, at_limit);
    EXPECT_FALSE(feed(at_limit + "a"));
    EXPECT_FALSE(feed("1.4.0+" + std::string(20000, '7')));
    // Leading v's count: the limit is on the text the feed holds.
    EXPECT_FALSE(feed(std::string(60, 'v') + "1.4.0"));
    // The limit also holds for a version taken from name: 6 plus 59 is 65 characters.
    EXPECT_FALSE(
        read(R"({"name":"1.4.0-)" + std::string(59, 'b') + R"(","url":")" + kUrl + R"(","signature":"s"})"));
}

TEST(UpdateFeed, NumbersBeyondADoubleInIgnoredFieldsAreRead) {
    const std::string download = R"("url":")" + kUrl + R"(","signature":"s")";
    // Numbers outside a double's range are accepted wherever their value is never used, nested
    // arrays and platform entries included.
    const std::string documents[] = {
        R"({"version":"1.4.0","size":1e999,)" + download + "}",
        R"({"version":"1.4.0","size":-1E+999,)" + download + "}",
        R"({"version":"1.4.0","size":)" + std::string(400, '9') + "," + download + "}",
        R"({"version":"1.4.0","extra":{"list":[1e999,2.5e-999,0]},)" + download + "}",
        R"({"version":"1.4.0","platforms":{"linux-x86_64-appimage":{"size":1e999,)" + download + "}}}",
    };
    for (const std::string& body : documents) {
        auto offer = offer_of(body);
        EXPECT_EQ(offer.version_text, "1.4.0") << body;
    }
    // Texts that look like numbers stay texts, escaped quotes and all.
    auto noted = offer_of(R"({"version":"1.4.0","notes":"1e999 \"1e999\" -1e999",)" + download + "}");
    EXPECT_EQ(noted.notes, R"(1e999 "1e999" -1e999)");
    // A field read as text is no number, whatever its size; broken numbers stay broken.
    const std::string unreadable[] = {
        R"({"version":1e999,)" + download + "}",
        R"({"version":"1.4.0","notes":1e999,)" + download + "}",
        R"({"version":"1.4.0","size":1e,)" + download + "}",
        R"({"version":"1.4.0","size":01e999,)" + download + "}",
        R"({"version":"1.4.0","size":1e999e1,)" + download + "}",
        R"({"version":"1.4.0","size":--1e999,)" + download + "}",
        R"({"version":"1.4.0",1e999:1,)" + download + "}",
    };
    // A huge number where a text is expected fails as a wrong type. The rest break the number
    // grammar (no exponent digits, a leading zero, two exponents, two signs) or use a number as an
    // object key.
    for (const std::string& body : unreadable)
        EXPECT_FALSE(read(body)) << body;
}

TEST(UpdateFeed, ABadPubDateFailsEvenWithoutANewerVersion) {
    // pub_date is checked even though 0.1.0 is not newer, so an impossible day of month fails the
    // whole read.
    EXPECT_FALSE(read(R"({"version":"0.1.0","pub_date":"2026-02-30T00:00:00Z","url":")" + kUrl +
                      R"(","signature":"s"})"));
    auto fine =
        read(R"({"version":"0.1.0","pub_date":null,"notes":null,"url":")" + kUrl + R"(","signature":"s"})");
    ASSERT_TRUE(fine) << fine.error();
    EXPECT_FALSE(*fine);
}

TEST(UpdateFeed, OversizedBodyFails) {
    // The notes alone hold max_feed_size bytes, so the whole body exceeds the limit.
    std::string body = R"({"version":"1.4.0","url":")" + kUrl + R"(","signature":"s","notes":")";
    body.append(tavik::updates::max_feed_size, 'x');
    body += "\"}";
    EXPECT_FALSE(read(body));
}

TEST(Rfc3339, DateTimes) {
    // Full RFC 3339 date-times are required: a four-digit year, real calendar days, and leap years
    // by the 400-year rule (2000 is one, 1900 is not). Second 60 is allowed, T and Z may be either
    // case, and a fraction needs a dot and at least one digit. The offset is Z or ±hh:mm, with the
    // hour below 24 and the minutes below 60.
    const std::pair<const char*, bool> cases[] = {
        {"2026-01-02T03:04:05Z", true},
        {"2026-01-02t03:04:05z", true},
        {"2026-01-02T03:04:05.123456789Z", true},
        {"2026-01-02T03:04:05+01:30", true},
        {"2026-01-02T03:04:05-23:59", true},
        {"2024-02-29T00:00:00Z", true},
        {"2000-02-29T00:00:00Z", true},
        {"2016-12-31T23:59:60Z", true},  // leap second
        {"1900-02-29T00:00:00Z", false},
        {"2026-02-29T00:00:00Z", false},
        {"2026-04-31T00:00:00Z", false},
        {"2026-13-01T00:00:00Z", false},
        {"2026-00-01T00:00:00Z", false},
        {"2026-01-00T00:00:00Z", false},
        {"2026-01-02T24:00:00Z", false},
        {"2026-01-02T23:60:00Z", false},
        {"2026-01-02T23:59:61Z", false},
        {"2026-01-02T03:04:05", false},  // no offset
        {"2026-01-02 03:04:05Z", false},
        {"2026-01-02T03:04Z", false},
        {"2026-01-02T03:04:05.Z", false},
        {"2026-01-02T03:04:05+0100", false},
        {"2026-01-02T03:04:05+01", false},
        {"2026-01-02T03:04:05+24:00", false},
        {"2026-01-02T03:04:05+01:60", false},
        {"2026-01-02T03:04:05ZZ", false},
        {"2026-01-02", false},
        {"20260102T030405Z", false},  // ISO 8601 basic form is not RFC 3339
        {"2026-W01-1T03:04:05Z", false},
        {"2026-002T03:04:05Z", false},
        {"+2026-01-02T03:04:05Z", false},
        {"2026-1-02T03:04:05Z", false},
        {"2026-01-02T03:04:05,5Z", false},
        {"", false},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(is_rfc3339_date_time(text), valid) << text;
}
