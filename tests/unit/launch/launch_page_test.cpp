/*
 * Checks that the launch page's two addresses, the embedded document and its #retry form, come out
 * as expected, and that is_launch_page, compared against page_url(), accepts just those two and
 * refuses near misses in the fragment, query, path, host or scheme.
 */
#include "launch/launch_page.h"

#include <gtest/gtest.h>

using tavik::launch::is_launch_page;
using tavik::launch::page_url;
using tavik::launch::retry_url;
using tavik::url::Url;

TEST(LaunchPage, UrlsAreTheEmbeddedDocument) {
    EXPECT_EQ(page_url().href(), "tavik://localhost/launch.html");
    EXPECT_EQ(retry_url().href(), "tavik://localhost/launch.html#retry");
    EXPECT_FALSE(page_url().fragment().has_value());
}

TEST(LaunchPage, RecognisesOnlyThePageAndItsRetryForm) {
    const std::pair<const char*, bool> cases[] = {
        {"tavik://localhost/launch.html", true},        {"tavik://localhost/launch.html#retry", true},
        {"tavik://localhost/launch.html#other", false}, {"tavik://localhost/launch.html#", false},
        {"tavik://localhost/launch.html?x=1", false},   {"tavik://localhost/launch.htm", false},
        {"tavik://localhost/other.html#retry", false},  {"tavik://otherhost/launch.html", false},
        {"https://localhost/launch.html", false},
    };
    for (const auto& [text, expected] : cases) {
        auto url = Url::parse(text);
        // Every text must parse first, so a false result means is_launch_page refused it, not that
        // parsing failed.
        ASSERT_TRUE(url.has_value()) << text;
        EXPECT_EQ(is_launch_page(*url, page_url()), expected) << text;
    }
}
