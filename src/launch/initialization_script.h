// The script the window injects at document start into every top-level page:
// on the launch page it tells the page where the workspace is; everywhere else
// it defines the frozen bridge object through which hosted pages call the desktop.
#pragma once

#include <string>
#include <string_view>

#include "url/url.h"

namespace tavik::launch {

// Ten lines; "__TAVIK_PLATFORM__" stands for the platform word.
extern const std::string_view bridge_template;

std::string initialization_script(const url::Url& launch_url, const url::Url& hosted_url);

// A JavaScript double-quoted string literal holding `text`.
std::string js_string_literal(std::string_view text);

}  // namespace tavik::launch
