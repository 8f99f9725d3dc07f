// The async task runtime: a fixed pool of worker threads for short tasks and a
// blocking pool that gives every blocking job a thread of its own.
//
// Tasks and jobs report failure through their own channels (captured promises,
// replies); an exception escaping one is caught at the top of its thread,
// written as one line to standard error, and the runtime carries on. That is
// what turns a failure inside a PoisonMutex critical section into a poisoned
// lock that later holders can see, instead of a crash.
//
// Lifetime: the application creates one runtime and deliberately leaks it at
// exit, so it is never destroyed while jobs may still run (a sign-in wait can
// block for minutes; exit must not wait for it). The destructor exists for
// tests: it waits until no task is queued or running and no blocking job runs,
// including work those spawn meanwhile, then joins every thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tavik::shell {

class TaskRuntime {
public:
    // At least two workers even where the core count is unknown (reported as 0).
    static std::size_t default_worker_count();

    // A worker_count of 0 is taken as 1: a pool without workers would accept
    // tasks and silently never run them.
    explicit TaskRuntime(std::size_t worker_count = default_worker_count());
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    // Queues a short task; the workers take tasks in the order they were
    // queued. Tasks must not block for long: they share the fixed pool.
    void spawn(std::function<void()> task);

    // Runs a job that may block for minutes on a new thread of its own, so it
    // never delays async tasks or other blocking jobs. Fails only when the
    // system cannot create a thread; the job is then dropped without running
    // and the error text says why.
    [[nodiscard]] std::expected<void, std::string> spawn_blocking(std::function<void()> job);

    std::size_t worker_count() const { return workers_.size(); }

private:
    void work();
    void run_blocking(std::uint64_t id, std::function<void()>& job);
    void finish_one();  // call with mutex_ held

    std::mutex mutex_;
    std::condition_variable task_ready_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    // Queued plus running tasks plus running blocking jobs. Counted up when
    // work is handed in, so a chain of spawns never looks idle in between.
    std::size_t outstanding_ = 0;
    bool stopping_ = false;
    std::uint64_t next_blocking_id_ = 0;
    std::unordered_map<std::uint64_t, std::thread> blocking_running_;
    // Threads whose job is over; joined (briefly) by the next spawn_blocking
    // or the destructor, so finished threads do not pile up.
    std::vector<std::thread> blocking_finished_;
    std::vector<std::thread> workers_;
};

}  // namespace tavik::shell
