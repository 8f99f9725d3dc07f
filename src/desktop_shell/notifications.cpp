#include "desktop_shell/notifications.h"

#include "desktop_shell/workspace.h"

namespace tavik::desktop_shell {

namespace {
constexpr auto kSpacing = std::chrono::seconds(5);
}

std::expected<void, std::string> desktop_notification(const shell::CommandWindow& window,
                                                      DesktopNotifications& recent, shell::Notifier& notifier,
                                                      const MonotonicClock& now) {
    if (auto caller = ensure_workspace(window); !caller) return caller;
    auto focused = window.has_focus();
    if (!focused || *focused) return {};  // the user can see the workspace, or we cannot tell

    // The lock spans the show, so overlapping calls never both show one.
    auto last_shown = recent.last_shown.lock();
    if (!last_shown) return std::unexpected(last_shown.error());
    auto& last = **last_shown;
    if (last && now() - *last < kSpacing) return {};
    if (auto shown = notifier.show("Tavik", "You have new activity. Open Tavik to view it."); !shown)
        return shown;
    last = now();
    return {};
}

}  // namespace tavik::desktop_shell
