// The command channel between a web view's top-level page and the command
// handler: the page-side `window.__TAVIK_IPC__.invoke(command, args)`, the
// permission gate in front of the handler, and the replies.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "shell/application.h"

namespace tavik::shell {

// Registers the channel on a web view's content manager. Must run before the
// web view loads anything. `label` is the window's and web view's label.
void attach_command_channel(WebKitUserContentManager* content, WebKitWebView* view, std::string label,
                            AppHandle app);

}  // namespace tavik::shell
