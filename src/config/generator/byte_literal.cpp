#include "config/generator/byte_literal.h"

#include <array>

namespace tavik::config::generator {

void write_byte_literal(std::ostream& out, std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kBytesPerLine = 32;
    out << "    \"";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0 && i % kBytesPerLine == 0) out << "\"\n    \"";
        // Always three octal digits, so a following character can never be
        // read as part of the escape.
        const unsigned value = bytes[i];
        const std::array<char, 4> escape{'\\', static_cast<char>('0' + (value >> 6)),
                                         static_cast<char>('0' + ((value >> 3) & 7)),
                                         static_cast<char>('0' + (value & 7))};
        out.write(escape.data(), escape.size());
    }
    out << '"';
}

}  // namespace tavik::config::generator
