#include "shell/web/after_start_up.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

// A web view that never finishes a page (here: none at all) must not keep the
// waiting work back for ever: the limit runs it, once, from the main loop.
TEST(AfterStartUp, TheLimitRunsTheWorkOnceWithoutAPage) {
    GMainContext* context = g_main_context_default();
    int runs = 0;
    tavik::shell::after_start_up(nullptr, {.settle = 1ms, .limit = 20ms}, [&runs] { ++runs; });
    EXPECT_EQ(runs, 0);  // never at once: the caller is still starting
    const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (runs == 0 && g_get_monotonic_time() < deadline)
        g_main_context_iteration(context, TRUE);
    EXPECT_EQ(runs, 1);
    // Nothing is left to run it a second time.
    const gint64 later = g_get_monotonic_time() + 100 * 1000;
    while (g_get_monotonic_time() < later)
        g_main_context_iteration(context, FALSE);
    EXPECT_EQ(runs, 1);
}
