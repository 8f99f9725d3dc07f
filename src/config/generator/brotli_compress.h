#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tavik::config::generator {

// Compresses `bytes` into one Brotli stream at quality 11 with a 22-bit window.
std::expected<std::vector<std::uint8_t>, std::string> compress_brotli(std::span<const std::uint8_t> bytes);

}  // namespace tavik::config::generator
