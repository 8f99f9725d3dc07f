// What a second start tells the running copy, and the pure rules for reading
// it. GLib only: the launcher, which loads no GTK, sends it.
#pragma once

#include <glib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::shell {

// The platform-data keys. "cwd" is GLib's own; the two token keys are the ones
// GTK and newer GLib use for the same data.
inline constexpr const char* kNoticeArguments = "arguments";
inline constexpr const char* kNoticeWorkingDirectory = "cwd";
inline constexpr const char* kNoticeStartupId = "desktop-startup-id";
inline constexpr const char* kNoticeActivationToken = "activation-token";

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

}  // namespace tavik::shell
