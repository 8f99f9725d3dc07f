#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tavik::config {

// Decodes a complete Brotli stream that must yield exactly `original_size`
// bytes; anything else (corrupt, truncated, longer or shorter) is an error.
std::expected<std::vector<std::uint8_t>, std::string> decompress_brotli(std::span<const std::uint8_t> stream,
                                                                        std::size_t original_size);

}  // namespace tavik::config
