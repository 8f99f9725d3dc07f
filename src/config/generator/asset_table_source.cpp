#include "config/generator/asset_table_source.h"

#include "config/generator/byte_literal.h"

namespace tavik::config::generator {

void write_asset_table_source(std::ostream& out, std::span<const CompressedFile> files,
                              std::span<const std::string> script_hashes) {
    out << "// Generated at build time from the launch/ folder. Do not edit.\n"
           "#include <array>\n"
           "#include <cstdint>\n"
           "#include <string_view>\n\n"
           "#include \"config/script_hashes.h\"\n"
           "#include \"config/stored_asset.h\"\n\n"
           "namespace tavik::config {\n"
           "namespace {\n\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        out << "// " << files[i].path << "\n"
            << "const std::uint8_t kStream" << i << "[] =\n";
        write_byte_literal(out, files[i].brotli_stream);
        out << ";\n\n";
    }

    // Sizes leave out the NUL that ends each string literal.
    out << "const std::array<StoredAsset, " << files.size() << "> kStoredAssets{{\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        out << "    {\"" << files[i].path << "\", \"" << files[i].content_type << "\", {kStream" << i
            << ", sizeof(kStream" << i << ") - 1}, " << files[i].original_size << "},\n";
    }
    out << "}};\n\n";

    out << "const std::array<std::string_view, " << script_hashes.size() << "> kScriptHashes{{\n";
    for (const std::string& hash : script_hashes)
        out << "    \"" << hash << "\",\n";
    out << "}};\n\n"
           "}  // namespace\n\n"
           "std::span<const StoredAsset> stored_assets() { return kStoredAssets; }\n\n"
           "std::span<const std::string_view> script_hashes() { return kScriptHashes; }\n\n"
           "}  // namespace tavik::config\n";
}

}  // namespace tavik::config::generator
