#include "desktop_shell/notifications.h"

#include <utility>

#include "desktop_shell/workspace.h"

namespace tavik::desktop_shell {

namespace {
constexpr auto kSpacing = std::chrono::seconds(5);
}

void desktop_notification(const shell::CommandWindow& window, std::shared_ptr<DesktopNotifications> recent,
                          shell::Notifier& notifier, NotificationDone done, MonotonicClock now) {
    if (auto caller = ensure_workspace(window); !caller) return done(std::unexpected(caller.error()));
    auto focused = window.has_focus();
    if (!focused || *focused) return done({});  // the user can see the workspace, or we cannot tell

    // The show is asynchronous, so the lock cannot span it: the call reserves
    // the slot instead, and the completion settles it.
    bool reserved = false;
    if (auto last_shown = recent->last_shown.lock(); !last_shown) {
        return done(std::unexpected(last_shown.error()));
    } else if (auto& slot = **last_shown; !slot.show_in_flight && !(slot.at && now() - *slot.at < kSpacing)) {
        slot.show_in_flight = true;
        reserved = true;
    }
    if (!reserved) return done({});  // one is on its way, or one was shown under 5 s ago

    notifier.show(
        "Tavik", "You have new activity. Open Tavik to view it.",
        [recent, done = std::move(done), now = std::move(now)](std::expected<void, std::string> shown) {
            // A lock poisoned meanwhile answers every later call anyway.
            if (auto last_shown = recent->last_shown.lock()) {
                auto& slot = **last_shown;
                slot.show_in_flight = false;
                if (shown) slot.at = now();  // a failed show gives the slot back unchanged
            }
            done(std::move(shown));
        });
}

}  // namespace tavik::desktop_shell
