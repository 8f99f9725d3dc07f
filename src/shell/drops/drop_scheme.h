// The drop scheme (tavik-drop:), through which the page that got a drop of
// files reads them, a piece at a time (drop_offers.h). Pieces read from a URL
// keep large files out of any script text, and the client holds only the
// piece it was asked for: a channel of script messages would need the whole
// file, or many base64 chunks, to pass through the client.
//
// The scheme is registered as secure (no mixed-content block on an https
// page) and CORS-enabled, so a fetch() from the workspace page may read it;
// every response names the one origin allowed to read it.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/drops/drop_offers.h"

namespace tavik::shell {

// Registers the scheme once per context; later calls do nothing. Main thread.
void register_drop_scheme(WebKitWebContext* context);

// The offers the scheme serves, shared by every web view. Main thread only.
DropOffers& drop_offers();

}  // namespace tavik::shell
