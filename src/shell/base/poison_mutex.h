// A mutex that owns the value it guards and remembers a holder that failed.
//
// When a holder leaves its critical section by an exception, the value may be
// half-updated, so the mutex is marked poisoned for good: every later lock()
// reports kPoisonedLockMessage instead of handing out a possibly broken value.
// Callers then fail with that text or take whatever safe branch they have.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <utility>

namespace tavik::shell {

inline constexpr const char* kPoisonedLockMessage = "poisoned lock: another task failed inside";

template <typename T>
class PoisonMutex {
public:
    // Holds the lock and gives access to the value until it is destroyed.
    class Guard {
    public:
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              exceptions_at_entry_(other.exceptions_at_entry_) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
                exceptions_at_entry_ = other.exceptions_at_entry_;
            }
            return *this;
        }
        ~Guard() { release(); }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class PoisonMutex;
        explicit Guard(PoisonMutex* owner) noexcept
            : owner_(owner), exceptions_at_entry_(std::uncaught_exceptions()) {}

        void release() noexcept {
            if (owner_ == nullptr) return;
            // A count above the one at entry means an exception started inside
            // the critical section. Comparing (rather than testing for > 0)
            // keeps a lock taken and released normally inside a destructor
            // that runs during some unrelated unwinding from poisoning it.
            if (std::uncaught_exceptions() > exceptions_at_entry_)
                owner_->poisoned_.store(true, std::memory_order_release);
            owner_->mutex_.unlock();
            owner_ = nullptr;
        }

        PoisonMutex* owner_;
        int exceptions_at_entry_;
    };

    PoisonMutex() = default;
    explicit PoisonMutex(T value) : value_(std::move(value)) {}
    PoisonMutex(const PoisonMutex&) = delete;
    PoisonMutex& operator=(const PoisonMutex&) = delete;

    // Blocks until the lock is free. A poisoned mutex is released again at
    // once, so failing lockers never hold anyone up.
    std::expected<Guard, std::string> lock() {
        mutex_.lock();
        if (poisoned_.load(std::memory_order_acquire)) {
            mutex_.unlock();
            return std::unexpected(std::string(kPoisonedLockMessage));
        }
        return Guard(this);
    }

    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_ = false;
    T value_{};
};

}  // namespace tavik::shell
