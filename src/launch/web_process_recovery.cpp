#include "launch/web_process_recovery.h"

namespace tavik::launch {

CrashResponse WebProcessCrashes::on_terminated(Clock::time_point now) {
    // Measured from the last automatic reload, not from the last crash: a page
    // that kills its process at every load gets one reload a minute, never a loop.
    if (last_reload_ && now - *last_reload_ < kReloadSpacing) return CrashResponse::retry_view;
    last_reload_ = now;
    return CrashResponse::reload;
}

}  // namespace tavik::launch
