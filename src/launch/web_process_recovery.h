// What the window does when its web process ends under it (a crash, the
// engine ending it for memory, or the client ending one that stopped
// answering): the page is reloaded at once, but at most once a minute; a
// process that dies again within that minute is not restarted in a loop, the
// launch page's retry view is shown instead and the user's "Try again" brings
// the workspace back. When even that keeps ending (kGiveUpAfter ends within
// kGiveUpWindow) the window starts no more web processes: it says why
// natively and waits for the user to try again or quit.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

namespace tavik::launch {

enum class CrashResponse {
    reload,      // load the page the window showed again
    retry_view,  // go to the launch page's retry view
    give_up,     // start no web process: say why, with "Try again" and "Quit"
};

class WebProcessCrashes {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kReloadSpacing = std::chrono::minutes(1);
    static constexpr unsigned kGiveUpAfter = 3;
    static constexpr Clock::duration kGiveUpWindow = std::chrono::minutes(1);

    // Called once per ended web process, with the time it was reported;
    // `shown` is false when it ended before the window showed any page, so
    // that there is nothing to reload.
    CrashResponse on_terminated(Clock::time_point now, bool shown = true);

    // The user's "Try again" after the window gave up: counting starts afresh.
    void start_over();

private:
    std::optional<Clock::time_point> last_reload_;
    std::vector<Clock::time_point> recent_;
    bool given_up_ = false;
};

}  // namespace tavik::launch
