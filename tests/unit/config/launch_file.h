#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

namespace tavik::config::test_files {

// The bytes of a file in the source tree's launch/ folder, as the generator saw them.
inline std::vector<std::uint8_t> read_launch_file(std::string_view name) {
    std::ifstream in(std::filesystem::path(TAVIK_LAUNCH_SOURCE_DIR) / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace tavik::config::test_files
