// Blocking work on dropped files (opening them, reading their pieces) runs on
// threads of the room's own, never on GLib's shared pool: a stalled file
// system (a hung network share, a FUSE mount whose reads never answer) keeps
// a thread for as long as it stalls, and must hold up neither the engine's
// other work nor a later drop.
//
// Work is queued by place (the folder or the device it touches): one thread
// per place takes that place's work in order, places run side by side. Each
// piece of work has a deadline. Work not done by then is given up: it is
// answered at once, its thread is left to finish on its own, and until it
// has, its place counts as stalled and further work there is given up
// without running. So a stalled place costs one thread, however much is
// dropped from it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tavik::shell {

class DropWorkers {
public:
    using Clock = std::chrono::steady_clock;

    enum class Outcome {
        done,     // the work ran to its end in time
        late,     // it was still running, or not yet started, at its deadline
        stalled,  // given up unstarted: earlier work at its place is still stuck
        busy,     // given up unstarted: too many places are stuck, or no thread could be made
    };

    // Places whose work may run, or be stuck, at once.
    static constexpr std::size_t kMaxThreads = 64;

    // Main thread. Runs `work` on the place's thread; `answer` runs once, on
    // the main thread. `work` must keep what it writes alive by itself: after
    // a late answer it may still be running.
    void run(const std::string& place, Clock::time_point deadline, std::function<void()> work,
             std::function<void(Outcome)> answer);

private:
    struct Ticket;
    struct Lane {
        std::deque<std::shared_ptr<Ticket>> queue;
        std::shared_ptr<Ticket> running;
        bool served = false;   // a thread takes its work
        bool stalled = false;  // what it runs is past its deadline
    };

    void serve(const std::string& place);
    void give_up(const std::shared_ptr<Ticket>& ticket, const std::string& place);
    static void answer(const std::shared_ptr<Ticket>& ticket, Outcome outcome);
    static void answer_later(std::shared_ptr<Ticket> ticket, Outcome outcome);

    std::mutex mutex_;
    std::map<std::string, Lane> lanes_;
    std::size_t threads_ = 0;
};

// Why an item given up is left out, for a line naming it; `place` says what
// its place is ("folder", "disk").
std::string given_up_because(DropWorkers::Outcome outcome, const char* place);

// The room's workers, for every view. Never destroyed: a thread stuck on a
// stalled file system may outlive everything else.
DropWorkers& drop_workers();

}  // namespace tavik::shell
