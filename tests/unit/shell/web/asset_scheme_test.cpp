/*
 * Checks is_asset_uri against a table of URIs, each paired with whether it should count as the
 * program's own asset scheme.
 */
#include "shell/web/asset_scheme.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

TEST(AssetScheme, TellsOurUrisFromOthersByTheWholeScheme) {
    // Only the whole scheme followed by its colon matches: a bare "tavik", a longer scheme
    // starting with it, or a host containing it does not.
    const std::pair<std::string_view, bool> cases[] = {
        {"tavik://localhost/launch.html", true},
        {"tavik:", true},
        {"tavikx://localhost/launch.html", false},  // a longer scheme with ours as prefix
        {"https://tavik.app/", false},
        {"about:blank", false},
        {"tavik", false},
        {"", false},
    };
    // The URI goes into each failure message so a failing row can be told apart.
    for (const auto& [uri, expected] : cases)
        EXPECT_EQ(tavik::shell::is_asset_uri(uri), expected) << uri;
}
