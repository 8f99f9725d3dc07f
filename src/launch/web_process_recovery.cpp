#include "launch/web_process_recovery.h"

#include <algorithm>

namespace tavik::launch {

CrashResponse WebProcessCrashes::on_terminated(Clock::time_point now, bool shown) {
    if (given_up_) return CrashResponse::give_up;
    std::erase_if(recent_, [now](Clock::time_point at) { return now - at >= kGiveUpWindow; });
    recent_.push_back(now);
    if (recent_.size() >= kGiveUpAfter) {
        given_up_ = true;
        return CrashResponse::give_up;
    }
    if (!shown) return CrashResponse::retry_view;
    // Measured from the last automatic reload, not from the last crash: a page
    // that kills its process at every load gets one reload a minute, never a loop.
    if (last_reload_ && now - *last_reload_ < kReloadSpacing) return CrashResponse::retry_view;
    last_reload_ = now;
    return CrashResponse::reload;
}

void WebProcessCrashes::start_over() {
    *this = WebProcessCrashes();
}

}  // namespace tavik::launch
