// The one web context of the process: a persistent profile under the XDG data
// and cache directories named by the application identifier, the embedded-asset
// scheme, the rendering policy, the web content sandbox where it can run, and
// spell checking in the user's languages.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>
#include <vector>

namespace tavik::shell {

// Created at first use on the main thread; lives until the process ends.
WebKitWebContext* web_context(std::string_view application_id);

// The spell checker's languages for the locale names GLib gives
// (g_get_language_names: "de_DE.UTF-8", "de_DE", "de", "C"): dictionary tags
// without codeset or modifier, in order and each once, then American
// English where no English is among them. The engine uses those it finds a
// dictionary for.
std::vector<std::string> spelling_languages(const char* const* locale_names);

}  // namespace tavik::shell
