#pragma once

#include <cstdint>
#include <span>

namespace tavik::config {

// A picture as raw pixel rows: top row first, four bytes per pixel in the
// order red, green, blue, alpha (not premultiplied).
struct RgbaIcon {
    std::uint32_t width;
    std::uint32_t height;
    std::span<const std::uint8_t> rgba;
};

// The window icon, decoded from launch/tavik.png at build time so that no
// image decoding happens at start.
RgbaIcon default_icon();

}  // namespace tavik::config
