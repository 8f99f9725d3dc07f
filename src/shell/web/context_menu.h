// The page's context menu, trimmed to what works in this window:
//  - "Open Link in New Window" (and the image, video and audio forms) reads
//    "Open ... in Browser", since the new-window rule hands such a request to
//    the default browser; where the rule would drop the address (http,
//    mailto, credentials) the entry is removed;
//  - "Open Frame in New Window" is removed: the menu does not know the
//    frame's address, so it cannot tell whether anything would open;
//  - "Inspect Element" is removed unless the window's developer tools are on
//    (never in release builds, even with the engine's inspector variables set);
//  - separators left at either end or next to each other go too.
// Everything else (the spelling suggestions with "Ignore Spelling" and "Learn
// Spelling", copy, paste, the download entries, back, forward, reload, media
// controls, input methods) stays as the engine offers it.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "url/url.h"

namespace tavik::shell {

struct ContextMenuPolicy {
    bool developer_tools = false;
    // Whether the new-window rule would give this address to the default browser.
    std::function<bool(const url::Url&)> opens_in_browser;
};

// What the menu was opened on; empty texts where there is no such thing.
struct ContextMenuTarget {
    std::string link_uri;
    std::string image_uri;
    std::string media_uri;
};

struct ContextMenuEntry {
    WebKitContextMenuAction action = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
    bool separator = false;
};

// One entry of the trimmed menu: the engine's entry at `source`, with a label
// of our own for the same action where `label` is set.
struct PlannedEntry {
    std::size_t source;
    const char* label = nullptr;

    bool operator==(const PlannedEntry&) const = default;
};

std::vector<PlannedEntry> plan_context_menu(const std::vector<ContextMenuEntry>& entries,
                                            const ContextMenuTarget& target, const ContextMenuPolicy& policy);

// Whether the window's web view offers the developer tools: what the window
// record says, else on in debug builds only.
bool developer_tools_enabled(const config::WindowRecord& record);

// Trims every context menu of `view` with `policy`. Main thread, once.
void install_context_menu(WebKitWebView* view, ContextMenuPolicy policy);

}  // namespace tavik::shell
