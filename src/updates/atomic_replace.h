// Replacing a file in place so that, whatever happens, its path holds either
// the complete old file or the complete new one.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace tavik::updates {

// Writes `contents` to a new file beside `path` (same directory, created
// exclusively), gives it the old file's mode, syncs it and renames it over
// `path`, then syncs the directory. `path` must name an existing regular file
// and is used as given (resolve symbolic links first to replace their
// target). On failure the new file is removed and `path` is left untouched.
std::expected<void, std::string> replace_file_atomically(const std::string& path,
                                                         std::span<const std::uint8_t> contents);

}  // namespace tavik::updates
