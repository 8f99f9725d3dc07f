/*
 * Tests drop_workers(), the process-wide pool that runs blocking work for a named place and
 * answers each job with an Outcome through a callback on the main thread. A place runs its work in
 * arrival order. Work that misses its deadline is answered late; work queued behind it, or sent
 * while it still hangs, is answered stalled without running, while other places carry on. Answers
 * arrive only as the default GLib main context is iterated, so every wait below pumps it.
 */
#include "shell/drops/drop_workers.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/base/main_thread.h"

using tavik::shell::drop_workers;
using tavik::shell::DropWorkers;
using Outcome = DropWorkers::Outcome;

namespace {

using namespace std::chrono_literals;

// Pumps the default main context, sleeping 1 ms when nothing was pending, until done() holds;
// returns false after 60 seconds so the caller's ASSERT fails instead of hanging.
bool iterate_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Work that blocks until opened, as a read from a hung mount does.
struct Gate {
    // The predicate covers spurious wakeups and an open() that ran before wait().
    void wait() {
        std::unique_lock lock(mutex);
        opened_cv.wait(lock, [&] { return opened; });
    }
    void open() {
        std::lock_guard lock(mutex);
        opened = true;
        opened_cv.notify_all();
    }
    std::mutex mutex;
    std::condition_variable opened_cv;
    bool opened = false;
};

struct Answer {
    std::optional<Outcome> outcome;
    bool on_main = false;
};

// The callback holds a reference to answer, so answer must outlive the job's answer; it also
// records whether the call came on the main thread.
std::function<void(Outcome)> record(Answer& answer) {
    return [&answer](Outcome outcome) {
        answer.outcome = outcome;
        answer.on_main = tavik::shell::on_main_thread();
    };
}

// The place is the test's own: the workers are the process's.
TEST(DropWorkers, StuckWorkIsGivenUpAtItsDeadlineAndHoldsUpOnlyItsOwnPlace) {
    const std::string hung = "test place, hung";
    const std::string other = "test place, answering";
    // Shared with the job, so the gate stays alive for as long as the stuck work may still be
    // blocked in wait().
    auto gate = std::make_shared<Gate>();
    std::atomic<bool> stuck_returned = false;
    std::atomic<int> ran_behind = 0;
    Answer stuck, behind, later, elsewhere;

    const auto start = DropWorkers::Clock::now();
    // A deadline 300 ms away that the gated work cannot meet until the gate opens.
    drop_workers().run(
        hung, start + 300ms,
        [gate, &stuck_returned] {
            gate->wait();
            stuck_returned = true;
        },
        record(stuck));
    drop_workers().run(
        hung, start + 60s, [&ran_behind] { ++ran_behind; }, record(behind));
    EXPECT_FALSE(stuck.outcome) << "answered inside run()";

    ASSERT_TRUE(iterate_until([&] { return stuck.outcome.has_value(); }));
    EXPECT_EQ(*stuck.outcome, Outcome::late);
    EXPECT_GE(DropWorkers::Clock::now() - start, 300ms);
    EXPECT_TRUE(stuck.on_main);
    // The second job's deadline is 60 s away, yet it is answered stalled without running once the
    // first is given up.
    ASSERT_TRUE(iterate_until([&] { return behind.outcome.has_value(); }));
    EXPECT_EQ(*behind.outcome, Outcome::stalled) << "work queued behind stuck work waits for nothing";

    // While the thread is stuck, its place takes no more work; others run.
    drop_workers().run(
        hung, DropWorkers::Clock::now() + 60s, [&ran_behind] { ++ran_behind; }, record(later));
    drop_workers().run(
        other, DropWorkers::Clock::now() + 60s, [] {}, record(elsewhere));
    ASSERT_TRUE(iterate_until([&] { return later.outcome && elsewhere.outcome; }));
    EXPECT_EQ(*later.outcome, Outcome::stalled);
    EXPECT_EQ(*elsewhere.outcome, Outcome::done);
    EXPECT_TRUE(elsewhere.on_main);
    EXPECT_EQ(ran_behind, 0);

    // Once the stuck work returns, its place works again (asked until its
    // thread has taken that in).
    gate->open();
    ASSERT_TRUE(iterate_until([&] { return stuck_returned.load(); }));
    // Each round sends one job and waits for its answer; a stalled answer leads to another job,
    // until one is answered done. Exactly one job then ran, so ran_behind ends at 1.
    std::optional<Outcome> again;
    bool asking = false;
    ASSERT_TRUE(iterate_until([&] {
        // A job was sent and its answer has not arrived yet, so keep pumping.
        if (asking && !again) return false;
        if (again == Outcome::done) return true;
        again.reset();
        asking = true;
        drop_workers().run(
            hung, DropWorkers::Clock::now() + 60s, [&ran_behind] { ++ran_behind; },
            [&again](Outcome outcome) { again = outcome; });
        return false;
    }));
    EXPECT_EQ(ran_behind, 1);
}

TEST(DropWorkers, APlacesWorkRunsInTheOrderItCame) {
    std::vector<int> order;  // written by the place's one thread, read once all is answered
    std::vector<Outcome> outcomes;
    // Twenty jobs go to one place, each appending its index; all must be answered done and must
    // have run in sending order.
    for (int i = 0; i < 20; ++i) {
        drop_workers().run(
            "test place, in order", DropWorkers::Clock::now() + 60s, [&order, i] { order.push_back(i); },
            [&outcomes](Outcome outcome) { outcomes.push_back(outcome); });
    }
    ASSERT_TRUE(iterate_until([&] { return outcomes.size() == 20; }));
    EXPECT_EQ(outcomes, std::vector<Outcome>(20, Outcome::done));
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i)
        expected[i] = i;
    EXPECT_EQ(order, expected);
}

}  // namespace
