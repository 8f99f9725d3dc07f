#include "launch/web_process_recovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using tavik::launch::CrashResponse;
using tavik::launch::WebProcessCrashes;
using namespace std::chrono_literals;

namespace {

// Each case: the times (seconds after an arbitrary start) at which the web
// process ended, and what the window must do each time.
struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> at;
    std::vector<CrashResponse> expected;
};

constexpr auto reload = CrashResponse::reload;
constexpr auto retry = CrashResponse::retry_view;

}  // namespace

TEST(WebProcessCrashes, ReloadsOnceAMinuteAndShowsTheRetryViewInBetween) {
    const Case cases[] = {
        {"first crash", {0ms}, {reload}},
        {"second within the minute", {0ms, 20s}, {reload, retry}},
        {"just under a minute", {0ms, 59'999ms}, {reload, retry}},
        {"exactly a minute", {0ms, 60s}, {reload, reload}},
        {"long apart", {0ms, 10min, 30min}, {reload, reload, reload}},
        // The minute counts from the reload, not from the crash in between,
        // so a process that keeps dying is not restarted every time.
        {"crash loop", {0ms, 30s, 50s, 61s, 62s}, {reload, retry, retry, reload, retry}},
        {"same instant", {5s, 5s}, {reload, retry}},
    };
    for (const Case& c : cases) {
        WebProcessCrashes crashes;
        const auto start = WebProcessCrashes::Clock::time_point{} + 1h;
        std::vector<CrashResponse> seen;
        for (auto offset : c.at)
            seen.push_back(crashes.on_terminated(start + offset));
        EXPECT_EQ(seen, c.expected) << c.name;
    }
}
