#include "shell/engine/restart_in_place.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using tavik::shell::format_restart_marker;
using tavik::shell::lost_starts_after;
using tavik::shell::parse_restart_marker;
using tavik::shell::restart_delay;
using tavik::shell::RestartMarker;

TEST(RestartMarker, WhatOneImageWritesTheNextReadsBack) {
    const std::vector<RestartMarker> markers = {
        {true, 0, ""},
        {false, 0, ":1.42"},
        {true, 3, ":1.7"},
        {false, UINT_MAX, ""},
    };
    for (const RestartMarker& marker : markers) {
        const std::string text = format_restart_marker(marker);
        EXPECT_EQ(parse_restart_marker(text), marker) << text;
    }
}

TEST(RestartMarker, AnythingElseIsNoMarker) {
    const std::vector<std::string> texts = {
        "",
        "1",  // what the first versions wrote
        ":1.42",
        "sandbox=on lost=1",
        "sandbox=yes lost=1 bus=",
        "sandbox=on lost=-1 bus=",
        "sandbox=on lost=1x bus=",
        "sandbox=on lost=99999999999 bus=",
        "sandbox=on lost=1 bus=app.tavik.desktop",  // a well-known name is nobody's image
        "sandbox=on lost=1 bus=:1.2 bus=:1.3",
        "sandbox=on lost=1 bus= extra=1",
        "sandbox=on  lost=1 bus=",
    };
    for (const std::string& text : texts) {
        EXPECT_FALSE(parse_restart_marker(text)) << text;
    }
}

TEST(RestartMarker, QuickRestartsCountUpAndWaitLongerUpToHalfAMinute) {
    EXPECT_EQ(lost_starts_after(0, 2s), 1U);
    EXPECT_EQ(lost_starts_after(4, 2s), 5U);
    EXPECT_EQ(lost_starts_after(4, 10min), 1U) << "a copy that ran a while starts the count again";
    EXPECT_EQ(lost_starts_after(UINT_MAX, 2s), 1U);

    const std::vector<std::pair<unsigned, std::chrono::seconds>> delays = {
        {0, 0s}, {1, 0s}, {2, 0s}, {3, 2s}, {4, 4s}, {5, 8s}, {6, 16s}, {7, 30s}, {100, 30s}, {UINT_MAX, 30s},
    };
    for (const auto& [lost, delay] : delays) {
        EXPECT_EQ(restart_delay(lost), delay) << lost;
    }
}
