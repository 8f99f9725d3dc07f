// The single-instance guard: one running copy per user.
//
// A plain GApplication (the shell keeps its own GTK loop) owns the application
// identifier on the session bus. It is registered while the application is
// built, before any web process or window exists, so a second copy learns
// early that it is one: it sends the running copy an activation whose platform
// data carries its argument list, its working directory and the launcher's
// activation token, flushes the bus and ends with status 0. The running copy
// hears of it on the main context and calls the second-launch callback.
//
// Why an activation with platform data rather than a forwarded command line:
// GApplication's command-line forwarding parses the arguments itself first
// (so "--help" would answer in the second copy instead of reaching the running
// one), and it waits for the running copy to finish handling the call, which
// ties the second copy's exit to the running copy's main loop. An activation
// is one message, sent and flushed.
//
// Without a session bus, or when the bus will not let us own the name, the
// guard writes one line to standard error and the client starts as a full
// client of its own.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/application.h"
#include "shell/gobject_ptr.h"

namespace tavik::shell {

// A second start, as the running copy hears of it.
struct SecondLaunchNotice {
    std::vector<std::string> arguments;  // program name first
    std::string working_directory;
    std::optional<std::string> startup_id;        // X11 startup notification (DESKTOP_STARTUP_ID)
    std::optional<std::string> activation_token;  // Wayland xdg-activation (XDG_ACTIVATION_TOKEN)
};

// Reads what a second copy sent (its platform data, a{sv}). Another program on
// the session bus can send anything, so every field that is missing, of the
// wrong type or unfit is left empty; never fails.
SecondLaunchNotice read_notice(GVariant* platform_data);

// A launcher's token that may go to the window system: 1 to 1024 bytes of
// printable ASCII without spaces.
bool is_usable_token(std::string_view token);

// The X server time an X11 startup ID carries after its last "_TIME", if any.
std::optional<std::uint32_t> startup_id_time(std::string_view startup_id);

// The argument list from the NUL-separated contents of /proc/self/cmdline.
std::vector<std::string> split_command_line(std::string_view contents);

// Called in the running copy, on the main thread, once per second start.
using SecondLaunchCallback =
    std::function<void(const AppHandle&, std::vector<std::string> arguments, std::string working_directory)>;

class SingleInstance : public Service {
public:
    explicit SingleInstance(SecondLaunchCallback on_second_launch);

    // In a second copy this does not return: it hands over and ends the process.
    std::expected<void, std::string> initialize(Application& app) override;
    // Releases the name, so that a restarted copy finds it free.
    void shut_down() override;

    // For the GApplication underneath; main thread.
    void hear(SecondLaunchNotice notice);
    const std::optional<std::string>& startup_id() const { return startup_id_; }
    const std::optional<std::string>& activation_token() const { return activation_token_; }

private:
    SecondLaunchCallback on_second_launch_;
    // Read at construction, before GTK initialises: GDK takes the startup ID
    // out of the environment when it opens the display.
    std::optional<std::string> startup_id_;
    std::optional<std::string> activation_token_;
    GObjectPtr<GApplication> guard_;
    std::optional<Application> app_;
};

// Brings `window` forward with a launcher's token (see SecondLaunchNotice),
// which focus-stealing prevention needs to let the window take the focus.
void present_with_activation_token(GtkWindow* window, const std::string& token);

}  // namespace tavik::shell
