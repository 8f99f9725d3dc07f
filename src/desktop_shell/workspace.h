// Bringing the workspace window to the front, and the caller test of the
// desktop-shell commands.
#pragma once

#include <expected>
#include <string>

#include "shell/app/application.h"
#include "shell/app/command.h"

namespace tavik::desktop_shell {

inline constexpr const char* kRefusedCaller = "This page cannot use the Tavik desktop controls";

// Shows, restores and focuses the window labelled "main"; any thread. Errors
// are discarded. Requests made before the main loop has taken up the last
// one are that one: at most one presentation per turn of the main loop.
void show_workspace(const shell::AppHandle& app);

// Accepts only the "main" web view showing a hosted workspace page over https
// on the default port without credentials.
std::expected<void, std::string> ensure_workspace(const shell::CommandWindow& caller);

}  // namespace tavik::desktop_shell
