#pragma once

#include <span>
#include <string_view>

namespace tavik::config {

// Hashes of the embedded scripts in content-security-policy source form
// ("'sha256-<base64>'"), computed at build time.
std::span<const std::string_view> script_hashes();

}  // namespace tavik::config
