// Load-failure recovery: whenever the main document fails to load or is
// answered with a server error, the window goes back to the launch page's
// retry view instead of showing the engine's error page. A web process that
// ends under the window is replaced at once; one that ends again within a
// minute sends the window to the retry view, and one that keeps ending makes
// the window say so natively and start no more (launch/web_process_recovery.h).
// A web process that stops answering (the engine finds it unresponsive, or it
// does not answer a page load's start at all) is ended after a time and
// recovered from the same way. A copy of the client started in the place of
// one whose web process ended as it started (shell/engine/web_sandbox.h)
// opens on the retry view; one that follows too many such restarts starts no
// engine and shows why instead.
#pragma once

#include <expected>
#include <string>

#include "config/configuration.h"
#include "shell/app/application.h"
#include "shell/web/window.h"
#include "url/url.h"

namespace tavik::launch {

std::expected<void, std::string> install_recovery(shell::Window& window, const url::Url& launch_url,
                                                  shell::AppHandle app);

// A native window for `record` saying that the engine cannot start and
// `reason`, with "Try again" (the client starts afresh) and "Quit"; closing it
// quits. Main thread.
void show_start_failure(shell::Application& app, const config::WindowRecord& record,
                        const std::string& reason);

}  // namespace tavik::launch
