#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavik::config {

// One launch page file as compiled into the program: a Brotli stream that is
// decompressed each time the file is served.
struct StoredAsset {
    std::string_view path;  // absolute, e.g. "/launch.html"
    std::string_view content_type;
    std::span<const std::uint8_t> brotli_stream;
    std::size_t original_size;
};

// The table generated at build time from the launch/ folder.
std::span<const StoredAsset> stored_assets();

}  // namespace tavik::config
