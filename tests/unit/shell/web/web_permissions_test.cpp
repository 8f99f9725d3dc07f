/*
 * Checks permission_answer: the four listed names are answered denied, while any other name gives
 * no answer and leaves the decision to the engine.
 */
#include "shell/web/web_permissions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

using tavik::shell::permission_answer;

TEST(WebPermissions, WhatTheClientRefusesIsAnsweredDeniedTheRestIsLeftToTheEngine) {
    const struct {
        std::string_view name;
        std::optional<WebKitPermissionState> answer;
    } cases[] = {
        {"notifications", WEBKIT_PERMISSION_STATE_DENIED},
        {"geolocation", WEBKIT_PERMISSION_STATE_DENIED},
        {"camera", WEBKIT_PERMISSION_STATE_DENIED},
        {"microphone", WEBKIT_PERMISSION_STATE_DENIED},
        // The engine grants the wake lock itself; "denied" here would refuse it.
        {"screen-wake-lock", std::nullopt},
        {"Notifications", std::nullopt},
        {"notifications ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // The name goes into the failure message.
        EXPECT_EQ(permission_answer(c.name), c.answer) << c.name;
    }
}
