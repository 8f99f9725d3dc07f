#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::config::generator {

struct CompressedFile {
    std::string path;  // absolute, e.g. "/launch.html"
    std::string_view content_type;
    std::vector<std::uint8_t> brotli_stream;
    std::size_t original_size = 0;
};

// Writes the C++ source that defines stored_assets() and script_hashes().
void write_asset_table_source(std::ostream& out, std::span<const CompressedFile> files,
                              std::span<const std::string> script_hashes);

}  // namespace tavik::config::generator
