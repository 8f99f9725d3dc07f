// The async task runtime: the worker pool and the blocking workers.
#include "shell/base/task_runtime.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

namespace tavik::shell {

namespace {

// Keeps a failing task from ending its thread (and with it the process). One
// fprintf on the unbuffered stderr is a single write, so lines from several
// threads do not interleave, and it needs no allocation.
void run_guarded(std::function<void()>& work, const char* kind) noexcept {
    try {
        work();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Tavik %s failed: %s\n", kind, error.what());
    } catch (...) {
        std::fprintf(stderr, "Tavik %s failed: unknown exception\n", kind);
    }
}

}  // namespace

std::size_t TaskRuntime::default_worker_count() {
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

TaskRuntime::TaskRuntime(std::size_t worker_count) {
    worker_count = std::max<std::size_t>(1, worker_count);
    workers_.reserve(worker_count);
    try {
        for (std::size_t i = 0; i < worker_count; ++i)
            workers_.emplace_back([this] { work(); });
    } catch (...) {
        // The destructor does not run for a half-built object: stop the
        // workers that did start before passing the failure on.
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        task_ready_.notify_all();
        for (auto& worker : workers_)
            worker.join();
        throw;
    }
}

TaskRuntime::~TaskRuntime() {
    std::vector<std::thread> finished;
    {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return outstanding_ == 0; });
        stopping_ = true;
        finished.swap(blocking_finished_);
    }
    task_ready_.notify_all();
    for (auto& worker : workers_)
        worker.join();
    for (auto& thread : finished)
        thread.join();
}

void TaskRuntime::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
        ++outstanding_;
    }
    task_ready_.notify_one();
}

std::expected<void, std::string> TaskRuntime::spawn_blocking(std::function<void()> job) {
    // Threads whose job is over have done their last step under mutex_ and
    // are exiting, so joining them here costs next to nothing.
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(mutex_);
        finished.swap(blocking_finished_);
    }
    for (auto& thread : finished)
        thread.join();

    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_blocking_id_++;
    // The slot exists before the thread starts: nothing that can throw comes
    // between starting a thread and handing it to its slot, and the job's own
    // last step (which takes mutex_, held here) always finds the slot filled.
    auto slot = blocking_running_.try_emplace(id).first;
    try {
        slot->second = std::thread([this, id, job = std::move(job)]() mutable { run_blocking(id, job); });
    } catch (const std::system_error& error) {
        blocking_running_.erase(slot);
        return std::unexpected(std::string("could not start a thread for a blocking job: ") + error.what());
    }
    ++outstanding_;
    return {};
}

void TaskRuntime::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            task_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        run_guarded(task, "async task");
        // Captures go before the task counts as done: one whose destructor
        // hands on work (a reply reporting that no result came) is then still
        // covered by the destructor's wait for idleness.
        task = nullptr;
        std::lock_guard lock(mutex_);
        finish_one();
    }
}

void TaskRuntime::run_blocking(std::uint64_t id, std::function<void()>& job) {
    run_guarded(job, "blocking job");
    job = nullptr;  // as in work()
    std::lock_guard lock(mutex_);
    auto node = blocking_running_.extract(id);
    blocking_finished_.push_back(std::move(node.mapped()));
    finish_one();
}

void TaskRuntime::finish_one() {
    // Notified under the lock: the destructor cannot get past its wait, and
    // free the condition variable, before this thread lets go of mutex_.
    if (--outstanding_ == 0) idle_.notify_all();
}

}  // namespace tavik::shell
