#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace tavik::config::generator {

// The SHA-256 of a script in content-security-policy source form:
// "'sha256-" + standard padded base64 of the digest + "'".
std::expected<std::string, std::string> script_hash_source(std::span<const std::uint8_t> script);

}  // namespace tavik::config::generator
