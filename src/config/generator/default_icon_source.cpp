#include "config/generator/default_icon_source.h"

#include "config/generator/byte_literal.h"

namespace tavik::config::generator {

void write_default_icon_source(std::ostream& out, const RgbaImage& icon) {
    out << "// Generated at build time from launch/tavik.png. Do not edit.\n"
           "#include <cstdint>\n\n"
           "#include \"config/default_icon.h\"\n\n"
           "namespace tavik::config {\n"
           "namespace {\n\n"
           "const std::uint8_t kRgba[] =\n";
    write_byte_literal(out, icon.rgba);
    out << ";\n\n"
           "}  // namespace\n\n"
           "RgbaIcon default_icon() {\n"
           "    // The size leaves out the NUL that ends the string literal.\n"
           "    return RgbaIcon{"
        << icon.width << ", " << icon.height
        << ", {kRgba, sizeof(kRgba) - 1}};\n"
           "}\n\n"
           "}  // namespace tavik::config\n";
}

}  // namespace tavik::config::generator
