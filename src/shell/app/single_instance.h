// The client's end of the single-instance guard (shell/instance/instance_guard.h): the
// running copy hears of each second start on the main context and calls the
// second-launch callback.
#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/app/application.h"
#include "shell/instance/instance_guard.h"

namespace tavik::shell {

// Called in the running copy, on the main thread, once per second start.
using SecondLaunchCallback =
    std::function<void(const AppHandle&, std::vector<std::string> arguments, std::string working_directory)>;

class SingleInstance : public Service {
public:
    // `guard` is the launcher's, or null where it could not operate; it
    // outlives the application.
    SingleInstance(InstanceGuard* guard, SecondLaunchCallback on_second_launch);

    std::expected<void, std::string> initialize(Application& app) override;
    // Releases the name, so that a restarted copy finds it free.
    void shut_down() override;

private:
    void hear(SecondLaunchNotice notice);

    InstanceGuard* guard_;
    SecondLaunchCallback on_second_launch_;
    std::optional<Application> app_;
};

// Brings `window` forward with a launcher's token (see SecondLaunchNotice),
// which focus-stealing prevention needs to let the window take the focus.
void present_with_activation_token(GtkWindow* window, const std::string& token);

}  // namespace tavik::shell
