/*
 * Checks that default_icon holds exactly the pixels of the launch logo by decoding the same PNG
 * file with gdk-pixbuf and comparing each 512 × 512 RGBA row. The two deleters let unique_ptr
 * release the pixbuf and any GError on every return path, including a failed assertion.
 */
#include "config/default_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace tavik::config {
namespace {

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};

// gdk-pixbuf, not the generator's libpng, decodes the logo here, so the test
// does not share a decoder fault with the code it checks.
TEST(DefaultIcon, HoldsTheDecodedPixelsOfTheLaunchLogo) {
    const std::string logo = (std::filesystem::path(TAVIK_LAUNCH_SOURCE_DIR) / "tavik.png").string();
    GError* raw_error = nullptr;
    const std::unique_ptr<GdkPixbuf, ObjectUnref> pixbuf(gdk_pixbuf_new_from_file(logo.c_str(), &raw_error));
    // On success raw_error stays null, and the unique_ptr then frees nothing.
    const std::unique_ptr<GError, ErrorFree> error(raw_error);
    ASSERT_NE(pixbuf, nullptr) << error->message;
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf.get()));
    // Alpha plus eight bits per sample means four bytes per pixel, the same layout as icon.rgba.
    ASSERT_EQ(gdk_pixbuf_get_bits_per_sample(pixbuf.get()), 8);

    const RgbaIcon icon = default_icon();
    ASSERT_EQ(icon.width, 512u);
    ASSERT_EQ(icon.height, 512u);
    ASSERT_EQ(gdk_pixbuf_get_width(pixbuf.get()), 512);
    ASSERT_EQ(gdk_pixbuf_get_height(pixbuf.get()), 512);
    ASSERT_EQ(icon.rgba.size(), 512u * 512u * 4u);

    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
    // gdk-pixbuf may pad its rows, so each row is located by stride while only row_bytes, 512 × 4
    // = 2048, of it are compared with the unpadded icon buffer.
    const std::size_t stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf.get()));
    const std::size_t row_bytes = icon.width * 4u;
    for (std::size_t row = 0; row < icon.height; ++row) {
        const auto expected = std::span<const guchar>(pixels + row * stride, row_bytes);
        const auto actual = icon.rgba.subspan(row * row_bytes, row_bytes);
        ASSERT_TRUE(std::ranges::equal(actual, expected)) << "row " << row;
    }
}

}  // namespace
}  // namespace tavik::config
