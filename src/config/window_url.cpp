/*
 * Returns the build's override URL when TAVIK_WINDOW_URL_OVERRIDE is defined, and otherwise the
 * https root of the workspace host.
 */
#include "config/window_url.h"

#include "config/build_values.h"

namespace tavik::config {

std::string configured_window_url() {
#ifdef TAVIK_WINDOW_URL_OVERRIDE
    return TAVIK_WINDOW_URL_OVERRIDE;
#else
    return "https://" + std::string(build::workspace_host) + "/";
#endif
}

}  // namespace tavik::config
