// Load-failure recovery: whenever the main document fails to load or is
// answered with a server error, the window goes back to the launch page's
// retry view instead of showing the engine's error page. A web process that
// ends under the window is replaced at once; one that ends again within a
// minute sends the window to the retry view too (launch/web_process_recovery.h).
// A copy of the client started in the place of one whose web process ended as
// it started (shell/engine/web_sandbox.h) opens on the retry view.
#pragma once

#include <expected>
#include <string>

#include "shell/web/window.h"
#include "url/url.h"

namespace tavik::launch {

std::expected<void, std::string> install_recovery(shell::Window& window, const url::Url& launch_url);

}  // namespace tavik::launch
