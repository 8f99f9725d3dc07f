#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tavik::config::generator {

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // top row first, 4 bytes per pixel, not premultiplied
};

// Decodes a PNG file into 8-bit RGBA rows.
std::expected<RgbaImage, std::string> decode_png_as_rgba(const std::filesystem::path& file);

}  // namespace tavik::config::generator
