/*
 * Checks that TaskRuntime runs tasks given to spawn on a pool of workers, gives spawn_blocking
 * jobs their own threads so they never starve pooled tasks, and that its destructor waits for all
 * outstanding work. That includes work that other work spawns during teardown. Failing tasks are
 * reported on one stderr line each, and the worker goes on, so a PoisonMutex left locked by a
 * throwing task stays poisoned for later tasks. Countdown and Gate are small condition-variable
 * helpers: tests wait on a count of arrivals, or park jobs until they are released.
 */
#include "shell/base/task_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/base/poison_mutex.h"

using tavik::shell::PoisonMutex;
using tavik::shell::TaskRuntime;

namespace {

// Generous: only a broken runtime ever waits this long.
constexpr auto kPatience = std::chrono::seconds(60);

// Counts down arrivals. wait() gives false only when the count has not reached zero within
// kPatience; the `<= 0` test keeps it satisfied even if extra arrivals drive the count negative.
class Countdown {
public:
    explicit Countdown(int count) : count_(count) {}
    void arrive() {
        std::lock_guard lock(mutex_);
        if (--count_ == 0) done_.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, kPatience, [this] { return count_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    int count_;
};

// A one-way latch: once opened it stays open, and wait() has no time limit, which is why
// OpenOnExit must release it on every path.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Opens the gate on every way out of a test, so a failed assertion cannot
// leave the runtime's destructor waiting for jobs parked at the gate.
struct OpenOnExit {
    Gate& gate;
    ~OpenOnExit() { gate.open(); }
};

int count_lines(const std::string& text) {
    return static_cast<int>(std::ranges::count(text, '\n'));
}

}  // namespace

TEST(TaskRuntime, RunsEveryTaskExactlyOnce) {
    constexpr int kSubmitters = 4;
    constexpr int kPerSubmitter = 250;
    // The elements are atomic because tasks with different indexes may run on different workers at
    // once; a task run twice would leave 2 in its slot.
    std::vector<std::atomic<int>> runs(kSubmitters * kPerSubmitter);
    Countdown all(kSubmitters * kPerSubmitter);
    TaskRuntime runtime;
    EXPECT_GE(runtime.worker_count(), 2u);
    {
        std::vector<std::jthread> submitters;
        for (int s = 0; s < kSubmitters; ++s)
            submitters.emplace_back([&, s] {
                for (int i = 0; i < kPerSubmitter; ++i)
                    runtime.spawn([&, n = s * kPerSubmitter + i] {
                        ++runs[n];
                        all.arrive();
                    });
            });
    }
    ASSERT_TRUE(all.wait());
    for (std::size_t n = 0; n < runs.size(); ++n)
        EXPECT_EQ(runs[n].load(), 1) << n;
}

TEST(TaskRuntime, OneWorkerRunsTasksInTheOrderQueued) {
    for (const std::size_t workers : {std::size_t{0}, std::size_t{1}}) {  // 0 is taken as 1
        constexpr int kTasks = 100;
        std::vector<int> order;  // one worker: the tasks never overlap
        Countdown all(kTasks);
        TaskRuntime runtime(workers);
        EXPECT_EQ(runtime.worker_count(), 1u);
        for (int i = 0; i < kTasks; ++i)
            runtime.spawn([&, i] {
                order.push_back(i);
                all.arrive();
            });
        ASSERT_TRUE(all.wait()) << workers;
        std::vector<int> expected(kTasks);
        for (int i = 0; i < kTasks; ++i)
            expected[i] = i;
        EXPECT_EQ(order, expected) << workers;
    }
}

TEST(TaskRuntime, FailingWorkIsReportedOnOneLineAndWorkGoesOn) {
    for (const bool blocking : {false, true}) {
        std::atomic<bool> later_ran = false;
        testing::internal::CaptureStderr();
        {
            TaskRuntime runtime(1);  // a single worker has to survive both failures
            auto submit = [&](std::function<void()> work) {
                if (blocking)
                    EXPECT_TRUE(runtime.spawn_blocking(std::move(work)).has_value());
                else
                    runtime.spawn(std::move(work));
            };
            submit([] { throw std::runtime_error("disk on fire"); });
            // An int is no std::exception, so its report falls back to the text "unknown
            // exception".
            submit([] { throw 42; });
            submit([&] { later_ran = true; });
        }  // the destructor waits for all three
        // The capture is read only after the destructor has waited, so both failure reports are in
        // it.
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(later_ran) << blocking;
        // One line per failure and none for the task that succeeds.
        EXPECT_EQ(count_lines(errors), 2) << errors;
        EXPECT_NE(errors.find("disk on fire\n"), std::string::npos) << errors;
        EXPECT_NE(errors.find("unknown exception\n"), std::string::npos) << errors;
    }
}

TEST(TaskRuntime, TaskFailingInsideALockLeavesItPoisonedForLaterTasks) {
    PoisonMutex<std::optional<std::string>> pending;
    std::optional<std::string> later_saw;
    testing::internal::CaptureStderr();
    {
        // With one worker the second task starts only after the first has thrown while holding the
        // guard.
        TaskRuntime runtime(1);
        runtime.spawn([&] {
            auto guard = pending.lock();
            (*guard)->emplace("half-written");
            throw std::runtime_error("failed while holding the lock");
        });
        runtime.spawn([&] {
            auto guard = pending.lock();
            later_saw = guard ? std::string("got the value") : guard.error();
        });
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(later_saw, "poisoned lock: another task failed inside");
    EXPECT_TRUE(pending.is_poisoned());
    // The second task does not throw; it only reads the poisoned error, so only the first failure
    // is printed.
    EXPECT_EQ(count_lines(errors), 1) << errors;
}

TEST(TaskRuntime, BlockingJobsNeverHoldUpAsyncTasksOrEachOther) {
    // More waiting jobs than workers and than cores: each needs its own thread.
    constexpr int kBlockingJobs = 16;
    constexpr int kTasks = 50;
    Gate gate;
    Countdown blocking_started(kBlockingJobs);
    std::atomic<int> blocking_done = 0;
    Countdown tasks_done(kTasks);
    {
        TaskRuntime runtime(1);
        // Declared after `runtime`, so it is destroyed first: the gate opens before the runtime's
        // destructor waits on the 16 parked jobs.
        OpenOnExit open_on_exit{gate};
        for (int j = 0; j < kBlockingJobs; ++j)
            ASSERT_TRUE(runtime
                            .spawn_blocking([&] {
                                blocking_started.arrive();
                                gate.wait();
                                ++blocking_done;
                            })
                            .has_value());
        // All 16 starting while the gate is shut proves they run at the same time, one thread
        // each.
        EXPECT_TRUE(blocking_started.wait());
        for (int i = 0; i < kTasks; ++i)
            runtime.spawn([&] { tasks_done.arrive(); });
        EXPECT_TRUE(tasks_done.wait());
        EXPECT_EQ(blocking_done.load(), 0);  // all of that happened with every job still parked
    }
    // Leaving the block ran the runtime's destructor, which waited for every released job.
    EXPECT_EQ(blocking_done.load(), kBlockingJobs);
}

TEST(TaskRuntime, DestructionWaitsForWorkHandedOnByOtherWork) {
    std::atomic<bool> chain_ended = false;
    std::atomic<bool> blocking_accepted = false;
    std::atomic<int> handed_on_by_captures = 0;
    {
        TaskRuntime runtime(2);
        // Spawns when the last copy of the work holding it is destroyed, the
        // way a reply that was never sent reports the missing result.
        auto hand_on = [&] {
            // A shared_ptr still calls its deleter when it owns a null pointer, so the spawn
            // happens exactly when the last copy of the capturing closure is destroyed.
            return std::shared_ptr<void>(nullptr,
                                         [&](void*) { runtime.spawn([&] { ++handed_on_by_captures; }); });
        };
        // The chain goes from an async task to a blocking job to another async task, and each
        // closure's capture spawns once more when it is destroyed. The runtime must keep accepting
        // and waiting for all of that while it is being torn down; two captures give the expected
        // count of 2.
        runtime.spawn([&, capture = hand_on()] {
            blocking_accepted =
                runtime
                    .spawn_blocking([&, capture = hand_on()] { runtime.spawn([&] { chain_ended = true; }); })
                    .has_value();
        });
    }
    EXPECT_TRUE(blocking_accepted);
    EXPECT_TRUE(chain_ended);
    EXPECT_EQ(handed_on_by_captures.load(), 2);
}
