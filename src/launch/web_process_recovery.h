// What the window does when its web process ends under it (a crash, or the
// engine ending it for memory): the page is reloaded at once, but at most
// once a minute; a process that dies again within that minute is not
// restarted in a loop, the launch page's retry view is shown instead and the
// user's "Try again" brings the workspace back.
#pragma once

#include <chrono>
#include <optional>

namespace tavik::launch {

enum class CrashResponse {
    reload,      // load the page the window showed again
    retry_view,  // go to the launch page's retry view
};

class WebProcessCrashes {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kReloadSpacing = std::chrono::minutes(1);

    // Called once per ended web process, with the time it was reported.
    CrashResponse on_terminated(Clock::time_point now);

private:
    std::optional<Clock::time_point> last_reload_;
};

}  // namespace tavik::launch
