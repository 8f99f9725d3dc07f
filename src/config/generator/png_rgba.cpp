#include "config/generator/png_rgba.h"

#include <png.h>

namespace tavik::config::generator {

namespace {

// png_image owns decoder state until finish_read succeeds or png_image_free runs.
class PngImageReader {
public:
    PngImageReader() { image_.version = PNG_IMAGE_VERSION; }
    ~PngImageReader() { png_image_free(&image_); }
    PngImageReader(const PngImageReader&) = delete;
    PngImageReader& operator=(const PngImageReader&) = delete;

    png_image& image() { return image_; }

private:
    png_image image_{};
};

}  // namespace

std::expected<RgbaImage, std::string> decode_png_as_rgba(const std::filesystem::path& file) {
    // The simplified API reports errors through png_image::message instead of
    // longjmp, which would skip C++ destructors.
    PngImageReader reader;
    png_image& image = reader.image();
    if (!png_image_begin_read_from_file(&image, file.c_str())) {
        return std::unexpected(file.string() + ": " + image.message);
    }
    image.format = PNG_FORMAT_RGBA;
    RgbaImage decoded{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr)) {
        return std::unexpected(file.string() + ": " + image.message);
    }
    return decoded;
}

}  // namespace tavik::config::generator
