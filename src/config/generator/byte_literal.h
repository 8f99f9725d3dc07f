#pragma once

#include <cstdint>
#include <ostream>
#include <span>

namespace tavik::config::generator {

// Writes `bytes` as adjacent C++ string literals, one short line each. String
// literals compile far faster than brace lists for the megabyte-sized icon.
// The literal ends in an extra NUL, which callers leave out of the size.
void write_byte_literal(std::ostream& out, std::span<const std::uint8_t> bytes);

}  // namespace tavik::config::generator
