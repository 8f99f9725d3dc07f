#pragma once

#include <ostream>

#include "config/generator/png_rgba.h"

namespace tavik::config::generator {

// Writes the C++ source that defines default_icon() with these pixels.
void write_default_icon_source(std::ostream& out, const RgbaImage& icon);

}  // namespace tavik::config::generator
