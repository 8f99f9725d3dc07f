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
constexpr auto give_up = CrashResponse::give_up;

std::vector<CrashResponse> run(WebProcessCrashes& crashes, const std::vector<std::chrono::milliseconds>& at,
                               bool shown = true) {
    const auto start = WebProcessCrashes::Clock::time_point{} + 1h;
    std::vector<CrashResponse> seen;
    for (auto offset : at)
        seen.push_back(crashes.on_terminated(start + offset, shown));
    return seen;
}

}  // namespace

TEST(WebProcessCrashes, ReloadsOnceAMinuteShowsTheRetryViewInBetweenAndStopsAfterThreeInAMinute) {
    const Case cases[] = {
        {"first crash", {0ms}, {reload}},
        {"second within the minute", {0ms, 20s}, {reload, retry}},
        {"just under a minute", {0ms, 59'999ms}, {reload, retry}},
        {"exactly a minute", {0ms, 60s}, {reload, reload}},
        {"long apart", {0ms, 10min, 30min}, {reload, reload, reload}},
        // A process that keeps dying: one reload, the retry view, then no more.
        {"crash loop", {0ms, 1s, 2s, 3s}, {reload, retry, give_up, give_up}},
        {"third just within the minute", {0ms, 30s, 59'999ms}, {reload, retry, give_up}},
        // Spread wider, the window keeps recovering: one reload a minute.
        {"slow crashes", {0ms, 40s, 70s, 110s, 140s}, {reload, retry, reload, retry, reload}},
        {"same instant", {5s, 5s}, {reload, retry}},
    };
    for (const Case& c : cases) {
        WebProcessCrashes crashes;
        EXPECT_EQ(run(crashes, c.at), c.expected) << c.name;
    }
}

TEST(WebProcessCrashes, BeforeAnyPageNothingIsReloadedAndTryAgainStartsOver) {
    WebProcessCrashes crashes;
    EXPECT_EQ(run(crashes, {0ms, 1s, 2s}, false), (std::vector{retry, retry, give_up}));
    // Given up, it stays so, however long after, until the user tries again.
    EXPECT_EQ(run(crashes, {1h}), (std::vector{give_up}));
    crashes.start_over();
    EXPECT_EQ(run(crashes, {1h + 1s, 1h + 2s, 1h + 3s}), (std::vector{reload, retry, give_up}));
}
