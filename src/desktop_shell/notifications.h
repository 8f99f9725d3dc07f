// The new-activity notification, shown only while the window is not focused
// and at most once every five seconds.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/app/command.h"
#include "shell/base/poison_mutex.h"
#include "shell/desktop/notifier.h"

namespace tavik::desktop_shell {

struct LastShown {
    // When the last show completed successfully.
    std::optional<std::chrono::steady_clock::time_point> at;
    // A show has been sent and the daemon has not answered yet; it holds the
    // slot, so overlapping calls cannot both show one.
    bool show_in_flight = false;
};

struct DesktopNotifications {
    shell::PoisonMutex<LastShown> last_shown;
};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
using NotificationDone = std::function<void(std::expected<void, std::string>)>;

// Answers through `done`, exactly once: at once when nothing is to be shown
// or the call is refused, otherwise when the notification daemon has answered
// (on the main thread). `recent` is kept alive until then.
void desktop_notification(const shell::CommandWindow& window, std::shared_ptr<DesktopNotifications> recent,
                          shell::Notifier& notifier, NotificationDone done,
                          MonotonicClock now = std::chrono::steady_clock::now);

}  // namespace tavik::desktop_shell
