// Serves the embedded assets at <scheme>://localhost/<path>.
#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

namespace tavik::shell {

void register_asset_scheme(WebKitWebContext* context);

// Whether a URI the engine reports is one of ours (the asset scheme).
bool is_asset_uri(std::string_view uri);

}  // namespace tavik::shell
