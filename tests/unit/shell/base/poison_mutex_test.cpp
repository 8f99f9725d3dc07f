#include "shell/base/poison_mutex.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using tavik::shell::PoisonMutex;

namespace {

using Slot = PoisonMutex<std::optional<std::string>>;

// Takes and releases the lock normally from a destructor, which may run while
// an unrelated exception unwinds.
struct LocksWhenDestroyed {
    Slot& slot;
    ~LocksWhenDestroyed() {
        auto guard = slot.lock();
        if (guard) **guard = "v";
    }
};

}  // namespace

TEST(PoisonMutex, HolderThatThrowsPoisonsTheLockForGood) {
    const std::pair<const char*, std::function<void(Slot&)>> cases[] = {
        {"throw while holding",
         [](Slot& slot) {
             auto guard = slot.lock();
             ASSERT_TRUE(guard.has_value());
             **guard = "half";
             throw std::runtime_error("inside");
         }},
        {"throw while holding a guard moved out of the first",
         [](Slot& slot) {
             auto outer = slot.lock();
             ASSERT_TRUE(outer.has_value());
             auto inner = std::move(*outer);
             inner->emplace("half");
             throw 7;
         }},
    };
    for (const auto& [name, hold] : cases) {
        Slot slot;
        EXPECT_ANY_THROW(hold(slot)) << name;
        EXPECT_TRUE(slot.is_poisoned()) << name;
        // A failed lock() releases the mutex again: the second call and the
        // one from another thread would hang otherwise.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto again = slot.lock();
            ASSERT_FALSE(again.has_value()) << name;
            EXPECT_EQ(again.error(), "poisoned lock: another task failed inside") << name;
        }
        std::string from_other_thread;
        std::thread([&] {
            auto result = slot.lock();
            from_other_thread = result ? "locked" : result.error();
        }).join();
        EXPECT_EQ(from_other_thread, "poisoned lock: another task failed inside") << name;
    }
}

TEST(PoisonMutex, NormalReleaseKeepsTheLockHealthy) {
    const std::pair<const char*, std::function<void(Slot&)>> cases[] = {
        {"end of scope", [](Slot& slot) { **slot.lock() = "v"; }},
        {"moved guard",
         [](Slot& slot) {
             auto first = slot.lock();
             auto second = std::move(*first);
             *second = "v";
         }},
        {"move assignment releases the guard it replaces",
         [](Slot& slot) {
             Slot other;
             auto target = other.lock();
             *target = std::move(*slot.lock());
             **target = "v";  // reaches the value of `slot` now
             // Hangs if `other` stayed locked. Another thread, so that no
             // thread ever waits for one of the two locks while holding the
             // other.
             std::thread([&] { EXPECT_TRUE(other.lock().has_value()); }).join();
         }},
        {"lock taken and released in a destructor during unrelated unwinding",
         [](Slot& slot) {
             try {
                 LocksWhenDestroyed locker{slot};
                 throw std::runtime_error("unrelated");
             } catch (const std::runtime_error&) {
             }
         }},
        {"exception thrown and caught inside the critical section",
         [](Slot& slot) {
             auto guard = slot.lock();
             try {
                 throw std::runtime_error("handled");
             } catch (const std::runtime_error&) {
             }
             **guard = "v";
         }},
    };
    for (const auto& [name, use] : cases) {
        Slot slot;
        use(slot);
        EXPECT_FALSE(slot.is_poisoned()) << name;
        auto guard = slot.lock();
        ASSERT_TRUE(guard.has_value()) << name;
        EXPECT_EQ(**guard, "v") << name;
    }
}

TEST(PoisonMutex, ConcurrentIncrementsGiveTheExactTotal) {
    constexpr int kThreads = 8;
    constexpr int kIncrements = 20000;
    PoisonMutex<long> counter(0);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < kIncrements; ++i) {
                    auto guard = counter.lock();
                    ASSERT_TRUE(guard.has_value());
                    const long seen = **guard;  // a separate read and write, so a lock that
                    **guard = seen + 1;         // did not exclude would lose updates
                }
            });
    }
    EXPECT_EQ(**counter.lock(), long{kThreads} * kIncrements);
}
