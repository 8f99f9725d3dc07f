// Threads of the room's own for blocking work on dropped files.
#include "shell/drops/drop_workers.h"

#include <glib.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "shell/base/c_callback.h"
#include "shell/base/main_thread.h"

namespace tavik::shell {

// A ticket is shared by the main thread, its lane's queue or running slot, and its timer, so it
// lives until the last of them lets go.
struct DropWorkers::Ticket {
    std::function<void()> work;
    std::function<void(Outcome)> answer;  // main thread only
    std::atomic<bool> given_up{false};    // set on the main thread, read by the lane
    bool answered = false;                // main thread only
    guint timer = 0;                      // main thread only
};

void DropWorkers::answer(const std::shared_ptr<Ticket>& ticket, Outcome outcome) {
    // The first of done, the timer and give_up wins. Any later call returns here, so a reply runs
    // at most once.
    if (std::exchange(ticket->answered, true)) return;
    // Set so a lane that has not started this ticket skips it.
    ticket->given_up = true;
    // Once answered, the deadline timer must not fire. Removing it also frees its Timer record.
    if (ticket->timer != 0) g_source_remove(std::exchange(ticket->timer, 0));
    // The reply is moved out, so its captures are released after this one call.
    auto reply = std::move(ticket->answer);
    guarded("dropped file", [&] { reply(outcome); });
}

// Answers are never given inside run(): its caller may not be ready for them.
void DropWorkers::answer_later(std::shared_ptr<Ticket> ticket, Outcome outcome) {
    // Answers are posted even for work refused on the spot, because the caller of run() is still
    // on the stack.
    post_to_main([ticket = std::move(ticket), outcome] { answer(ticket, outcome); });
}

void DropWorkers::run(const std::string& place, Clock::time_point deadline, std::function<void()> work,
                      std::function<void(Outcome)> reply) {
    auto ticket = std::make_shared<Ticket>();
    ticket->work = std::move(work);
    ticket->answer = std::move(reply);
    {
        std::lock_guard lock(mutex_);
        // operator[] creates the lane if the place has none yet.
        Lane& lane = lanes_[place];
        if (lane.stalled) return answer_later(ticket, Outcome::stalled);
        if (!lane.served) {
            // Stuck threads still count. With 64 threads stuck on stalled shares, work at a 65th
            // place gets busy.
            if (threads_ >= kMaxThreads) {
                // Removes the empty lane that operator[] just made, so a refused place leaves no
                // entry.
                if (lane.queue.empty() && !lane.running) lanes_.erase(place);
                return answer_later(ticket, Outcome::busy);
            }
            try {
                // The thread is detached and may outlive every caller. `this` stays valid because
                // drop_workers() is never destroyed.
                std::thread([this, place] { serve(place); }).detach();
            } catch (const std::system_error&) {
                if (lane.queue.empty() && !lane.running) lanes_.erase(place);
                return answer_later(ticket, Outcome::busy);
            }
            // served is set only once a thread really exists.
            lane.served = true;
            ++threads_;
        }
        lane.queue.push_back(ticket);
    }
    // Rounded up so the timer never fires before the deadline: 14.2 ms left gives 15 ms. A
    // deadline already past clamps to 0, which fires on the next main-loop turn.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    struct Timer {
        DropWorkers* self;
        std::shared_ptr<Ticket> ticket;
        std::string place;
    };
    ticket->timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(0, left.count())),
        [](gpointer data) -> gboolean {
            auto* timer = static_cast<Timer*>(data);
            // The source ends by returning G_SOURCE_REMOVE. The id is cleared first so answer()
            // does not remove it a second time.
            timer->ticket->timer = 0;
            timer->self->give_up(timer->ticket, timer->place);
            return G_SOURCE_REMOVE;
        },
        new Timer{this, ticket, place}, [](gpointer data) { delete static_cast<Timer*>(data); });
}

void DropWorkers::give_up(const std::shared_ptr<Ticket>& ticket, const std::string& place) {
    if (ticket->answered) return;
    ticket->given_up = true;
    std::vector<std::shared_ptr<Ticket>> behind;
    {
        std::lock_guard lock(mutex_);
        auto found = lanes_.find(place);
        // Only work that is actually running marks the place stalled. A ticket still queued is
        // just answered late and later skipped by serve().
        if (found != lanes_.end() && found->second.running == ticket) {
            found->second.stalled = true;
            // The queued work is given up unstarted, which is why a stalled place costs only one
            // thread.
            behind.assign(found->second.queue.begin(), found->second.queue.end());
            found->second.queue.clear();
        }
    }
    // Replies run after the lock is released. A reply that calls run() would otherwise lock the
    // non-recursive mutex_ twice.
    answer(ticket, Outcome::late);
    for (const auto& other : behind)
        answer(other, Outcome::stalled);
}

void DropWorkers::serve(const std::string& place) {
    for (;;) {
        std::shared_ptr<Ticket> ticket;
        {
            std::lock_guard lock(mutex_);
            Lane& lane = lanes_[place];
            // Coming back here means the previous work returned, so a place that stalled becomes
            // usable again.
            lane.running.reset();
            lane.stalled = false;
            while (!lane.queue.empty() && !ticket) {
                ticket = std::move(lane.queue.front());
                lane.queue.pop_front();
                if (ticket->given_up) ticket.reset();
            }
            if (!ticket) {
                // The thread count drops and the lane is erased under one lock. A later run() for
                // the place then finds no lane and starts a fresh thread.
                --threads_;
                lanes_.erase(place);
                return;
            }
            lane.running = ticket;
        }
        // Work runs without the lock, so other places and run() are not held up.
        guarded("dropped file", [&] { ticket->work(); });
        // If the ticket was already answered late, this done answer is ignored.
        post_to_main([ticket] { answer(ticket, Outcome::done); });
    }
}

std::string given_up_because(DropWorkers::Outcome outcome, const char* place) {
    switch (outcome) {
        case DropWorkers::Outcome::done:
            return {};
        case DropWorkers::Outcome::late:
            return "it did not answer in time";
        case DropWorkers::Outcome::stalled:
            return std::string("its ") + place + " is not answering";
        case DropWorkers::Outcome::busy:
            break;
    }
    return "too many dropped files are not answering";
}

DropWorkers& drop_workers() {
    // Allocated and never deleted, so detached threads never see the workers destroyed at exit.
    static auto* workers = new DropWorkers;
    return *workers;
}

}  // namespace tavik::shell
