// The new-activity notification, shown only while the window is not focused
// and at most once every five seconds.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "shell/command.h"
#include "shell/notifier.h"
#include "shell/poison_mutex.h"

namespace tavik::desktop_shell {

struct DesktopNotifications {
    // When the last notification was shown successfully.
    shell::PoisonMutex<std::optional<std::chrono::steady_clock::time_point>> last_shown;
};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

std::expected<void, std::string> desktop_notification(
    const shell::CommandWindow& window, DesktopNotifications& recent, shell::Notifier& notifier,
    const MonotonicClock& now = std::chrono::steady_clock::now);

}  // namespace tavik::desktop_shell
