// The one web context of the process: a persistent profile under the XDG data
// and cache directories named by the application identifier, the embedded-asset
// scheme, the rendering policy, and the web content sandbox where it can run.
#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

namespace tavik::shell {

// Created at first use on the main thread; lives until the process ends.
WebKitWebContext* web_context(std::string_view application_id);

}  // namespace tavik::shell
