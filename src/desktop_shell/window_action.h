// Page-requested window actions. The desktop draws this window's controls,
// so every request from an accepted caller is refused.
#pragma once

#include <expected>
#include <string>

#include "shell/app/command.h"

namespace tavik::desktop_shell {

inline constexpr const char* kOwnWindowControls = "This system uses its own window controls";

std::expected<bool, std::string> desktop_window_action(const shell::CommandWindow& window,
                                                       const std::string& action);

}  // namespace tavik::desktop_shell
