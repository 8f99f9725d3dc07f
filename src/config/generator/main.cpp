// Build-time tool: compresses the launch page files into a C++ asset table
// with the script hashes, and turns the logo into raw RGBA rows for the
// default window icon.
//
// Usage: embed_launch_assets ASSET_TABLE.cpp DEFAULT_ICON.cpp ICON.png FILE...

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "config/generator/asset_table_source.h"
#include "config/generator/brotli_compress.h"
#include "config/generator/content_type.h"
#include "config/generator/default_icon_source.h"
#include "config/generator/png_rgba.h"
#include "config/generator/script_hash.h"

namespace fs = std::filesystem;
using namespace tavik::config::generator;

namespace {

// Reads the whole file in binary mode. An empty file gives an empty vector, not an error.
std::expected<std::vector<std::uint8_t>, std::string> read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected("cannot open " + file.string());
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Only bad() marks a failed read here. The end-of-file state is expected once the iterator
    // reaches the end.
    if (in.bad()) return std::unexpected("cannot read " + file.string());
    return bytes;
}

// Writes beside the target and renames, so a failed run never leaves a
// half-written source that the build would take as up to date.
std::expected<void, std::string> write_source(const fs::path& target,
                                              const std::function<void(std::ostream&)>& write) {
    // The partial file sits beside the target, for example "table.cpp.partial", so the rename
    // stays within one directory.
    const fs::path partial = fs::path(target).concat(".partial");
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        if (!out) return std::unexpected("cannot create " + partial.string());
        write(out);
        // flush surfaces write errors while the stream is still open. The enclosing scope then
        // closes the file before the rename.
        if (!out.flush()) return std::unexpected("cannot write " + partial.string());
    }
    std::error_code error;
    fs::rename(partial, target, error);
    if (error) return std::unexpected("cannot rename to " + target.string() + ": " + error.message());
    return {};
}

// Gathers every input in memory first and writes nothing until all files are compressed and the
// icon is decoded, so an input error leaves both outputs untouched.
std::expected<void, std::string> run(const fs::path& table_out, const fs::path& icon_out,
                                     const fs::path& icon_png, std::vector<fs::path> inputs) {
    // Sorted, so the generated source does not depend on argument order.
    std::ranges::sort(inputs, {}, [](const fs::path& p) { return p.filename(); });

    std::vector<CompressedFile> files;
    std::vector<std::string> script_hashes;
    for (const fs::path& input : inputs) {
        // The content type is checked before the file is read, so an unknown extension stops the
        // run without reading that file.
        const auto content_type = content_type_for(input);
        if (!content_type) return std::unexpected(content_type.error());
        const auto bytes = read_file(input);
        if (!bytes) return std::unexpected(bytes.error());
        auto stream = compress_brotli(*bytes);
        if (!stream) return std::unexpected(input.string() + ": " + stream.error());
        // Hashes are taken from the uncompressed bytes, only for files served as scripts, and in
        // the sorted input order.
        if (*content_type == kScriptContentType) {
            auto hash = script_hash_source(*bytes);
            if (!hash) return std::unexpected(hash.error());
            script_hashes.push_back(std::move(*hash));
        }
        // Directories are dropped: "launch/app.js" is stored as "/app.js". The recorded size is
        // that of the uncompressed file.
        files.push_back({"/" + input.filename().string(), *content_type, std::move(*stream), bytes->size()});
    }

    const auto icon = decode_png_as_rgba(icon_png);
    if (!icon) return std::unexpected(icon.error());

    auto table_written = write_source(
        table_out, [&](std::ostream& out) { write_asset_table_source(out, files, script_hashes); });
    // The table is written first. If writing the icon then fails, the new table stays in place.
    if (!table_written) return table_written;
    return write_source(icon_out, [&](std::ostream& out) { write_default_icon_source(out, *icon); });
}

}  // namespace

int main(int argc, char** argv) {
    // At least one launch file is required. Usage errors exit with 2 and run failures with 1.
    if (argc < 5) {
        std::cerr << "usage: " << argv[0] << " ASSET_TABLE.cpp DEFAULT_ICON.cpp ICON.png FILE...\n";
        return 2;
    }
    const auto result = run(argv[1], argv[2], argv[3], std::vector<fs::path>(argv + 4, argv + argc));
    if (!result) {
        std::cerr << argv[0] << ": " << result.error() << "\n";
        return 1;
    }
    return 0;
}
