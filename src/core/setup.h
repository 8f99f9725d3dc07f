// The setup step: runs once on the main thread when the event loop is ready.
// Validates the configured hosted URL, builds the workspace window on the
// launch page with the bridge script and the navigation rules, installs
// load-failure recovery and shows the window.
#pragma once

#include <expected>
#include <string>

#include "shell/app/application.h"
#include "url/url.h"

namespace tavik::core {

std::expected<void, std::string> setup(shell::Application& app);

// The checks of the configured window URL; the error text is the setup error.
std::expected<url::Url, std::string> validate_hosted_url(const url::Url& url);

}  // namespace tavik::core
