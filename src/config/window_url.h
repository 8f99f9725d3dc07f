#pragma once

#include <string>

namespace tavik::config {

// The URL of the window record: the workspace root. It has a translation unit
// of its own so that a test build can link a different one.
std::string configured_window_url();

}  // namespace tavik::config
