#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "config/stored_asset.h"

namespace tavik::config {

// A launch page file ready to serve.
struct Asset {
    std::string_view content_type;
    std::vector<std::uint8_t> bytes;
};

// Looks `path` up among the compiled-in launch page files and decompresses it.
// Paths match exactly ("/launch.html"). A stream that does not decompress to
// its recorded size is treated as a missing entry.
std::optional<Asset> find_asset(std::string_view path);

// The same lookup in a given table.
std::optional<Asset> find_asset(std::span<const StoredAsset> table, std::string_view path);

}  // namespace tavik::config
