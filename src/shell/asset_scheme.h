// Serves the embedded assets at <scheme>://localhost/<path>.
#pragma once

#include <webkit2/webkit2.h>

namespace tavik::shell {

void register_asset_scheme(WebKitWebContext* context);

}  // namespace tavik::shell
