// Downloads: the engine's transfers saved into the user's download folder
// without ever replacing or deleting a file of the user's, and a desktop
// notification that names the file when one finishes or fails (a click opens
// a finished one with its default application).
#pragma once

#include <webkit2/webkit2.h>

#include "shell/application.h"

namespace tavik::shell {

// Takes over the destination of every download of `context`. Main thread;
// the first call connects, later ones for the same context do nothing.
void handle_downloads(WebKitWebContext* context, AppHandle app);

}  // namespace tavik::shell
