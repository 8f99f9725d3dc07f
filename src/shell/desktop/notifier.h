// The desktop notification service: freedesktop notifications on the session bus.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "shell/app/application.h"

namespace tavik::shell {

class Notifier : public Service {
public:
    // Success, or the failure's display text.
    using ShowDone = std::function<void(std::expected<void, std::string>)>;
    // Runs on the main thread each time the user clicks the notification.
    using Clicked = std::function<void()>;

    std::expected<void, std::string> initialize(Application& app) override;

    // Sends one notification with the service's defaults for everything else
    // and returns at once: neither the bus nor the notification daemon is
    // waited for. `done` runs exactly once, on the main thread, when the daemon
    // has answered (or the bus could not be reached, or the call timed out).
    virtual void show(std::string_view title, std::string_view body, ShowDone done);
    // The same with the notification's default action: a click on it runs
    // `clicked`, when the daemon that showed it reports the click.
    virtual void show_clickable(std::string_view title, std::string_view body, Clicked clicked,
                                ShowDone done);

private:
    std::string app_name_;
};

}  // namespace tavik::shell
