// The command channel between a web view's top-level page and the command
// handler: the page-side `window.__TAVIK_IPC__.invoke(command, args)`, the
// permission gate in front of the handler, and the replies.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>

#include "shell/app/application.h"
#include "shell/channel/shown_page.h"

namespace tavik::shell {

// Registers the channel on a web view's content manager. Must run before the
// web view loads anything. Calls are judged by `page`, the web view's label
// and committed document; a page whose view is gone gets only refusals.
void attach_command_channel(WebKitUserContentManager* content, std::shared_ptr<ShownPage> page,
                            AppHandle app);

}  // namespace tavik::shell
