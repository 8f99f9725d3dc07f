/*
 * Checks that post_to_main and post_to_context never run work inline, but queue it for whichever
 * thread later iterates the GLib context. The tests check that queued work runs in the order it
 * was posted, that each closure is destroyed whether or not it ever runs, and that an exception
 * thrown by one closure is printed to stderr while later work still runs. Each test plays the main
 * loop itself through iterate_until, so nothing runs until it iterates.
 */
#include "shell/base/main_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using tavik::shell::on_main_thread;
using tavik::shell::post_to_context;
using tavik::shell::post_to_main;

namespace {

// Iterates `context` on this thread until `done` holds; false only if a broken
// implementation never gets there within a generous limit.
bool iterate_until(GMainContext* context, const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        // With FALSE the iteration never blocks, and it returns false when nothing was dispatched;
        // the 1 ms sleep then stops a busy spin while work is still arriving from another thread.
        // A null context means the default one.
        if (!g_main_context_iteration(context, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Records, for one run of posted work, its posting index, the thread it ran on and what
// on_main_thread() said there.
struct Posted {
    int index;
    std::thread::id thread;
    bool on_main;
};

}  // namespace

TEST(MainThread, PostedWorkRunsInOrderOnTheThreadIteratingTheDefaultContext) {
    constexpr int kPosts = 50;
    std::vector<Posted> runs;  // written only on this thread, by the loop
    bool poster_on_main = true;
    // Joining before the loop runs means all 50 posts from the other thread are queued ahead of
    // the 51st post from this thread.
    std::thread([&] {
        poster_on_main = on_main_thread();
        for (int i = 0; i < kPosts; ++i)
            post_to_main([&runs, i] { runs.push_back({i, std::this_thread::get_id(), on_main_thread()}); });
    }).join();
    post_to_main([&runs] { runs.push_back({kPosts, std::this_thread::get_id(), on_main_thread()}); });
    EXPECT_FALSE(poster_on_main);
    EXPECT_TRUE(runs.empty()) << "work ran without the loop";  // queued, never run inline

    // kPosts + 1 = 51 runs are expected: indexes 0 to 49 from the other thread and 50 from here.
    ASSERT_TRUE(iterate_until(nullptr, [&] { return runs.size() == kPosts + 1; }));
    for (int i = 0; i <= kPosts; ++i) {
        EXPECT_EQ(runs[i].index, i);
        EXPECT_EQ(runs[i].thread, std::this_thread::get_id()) << i;
        EXPECT_TRUE(runs[i].on_main) << i;
    }
}

TEST(MainThread, PostedWorkIsFreedWhetherItRunsOrNot) {
    auto token = std::make_shared<int>(0);
    {
        GMainContext* context = g_main_context_new();
        bool ran = false;
        post_to_context(context, [token, &ran] { ran = true; });
        // The closure holds the only copy of `token` besides this one, so the count drops back to
        // 1 only when the queued work itself is destroyed.
        EXPECT_EQ(token.use_count(), 2);
        EXPECT_TRUE(iterate_until(context, [&] { return ran; }));
        EXPECT_EQ(token.use_count(), 1) << "freed after running";
        g_main_context_unref(context);
    }
    {
        GMainContext* context = g_main_context_new();
        bool ran = false;
        post_to_context(context, [token, &ran] { ran = true; });
        EXPECT_EQ(token.use_count(), 2);
        g_main_context_unref(context);  // destroys the context with the work still queued
        EXPECT_FALSE(ran);
        EXPECT_EQ(token.use_count(), 1) << "freed without running";
    }
}

TEST(MainThread, ThrowingWorkIsReportedAndTheLoopGoesOn) {
    bool later_ran = false;
    testing::internal::CaptureStderr();
    post_to_main([] { throw std::runtime_error("window vanished"); });
    post_to_main([&] { later_ran = true; });
    const bool finished = iterate_until(nullptr, [&] { return later_ran; });
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(finished);
    EXPECT_NE(errors.find("window vanished\n"), std::string::npos) << errors;
    // If the first newline is the last character, the whole report is a single line ending in the
    // message.
    EXPECT_EQ(errors.find('\n'), errors.size() - 1) << errors;  // one line
}
