/*
 * Checks window_icon_list, which turns an RGBA icon into pixbufs for a window's icon property. The
 * helpers total the property's size in cardinals and list each image's side. The tests check the
 * chosen sizes, that the total stays within kMaxIconCardinals, that scaling keeps colour and
 * alpha, and which inputs give nothing.
 */
#include "shell/web/window_icon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "config/default_icon.h"

using tavik::config::RgbaIcon;
using tavik::shell::kMaxIconCardinals;
using tavik::shell::window_icon_list;

namespace {

// Each image costs two cardinals for width and height plus one per pixel; a 64-pixel square costs
// 2 + 4096 = 4098.
std::size_t cardinals(const std::vector<tavik::shell::GObjectPtr<GdkPixbuf>>& list) {
    std::size_t total = 0;
    for (const auto& pixbuf : list)
        total += 2 + std::size_t(gdk_pixbuf_get_width(pixbuf.get())) * gdk_pixbuf_get_height(pixbuf.get());
    return total;
}

std::vector<int> sides(const std::vector<tavik::shell::GObjectPtr<GdkPixbuf>>& list) {
    std::vector<int> out;
    for (const auto& pixbuf : list) {
        // Also checks each image is square, since a list of widths alone would hide a non-square
        // one.
        EXPECT_EQ(gdk_pixbuf_get_width(pixbuf.get()), gdk_pixbuf_get_height(pixbuf.get()));
        out.push_back(gdk_pixbuf_get_width(pixbuf.get()));
    }
    return out;
}

// A picture whose left half is opaque red and right half half-transparent blue.
std::vector<std::uint8_t> halves(int side) {
    std::vector<std::uint8_t> rgba;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            if (x < side / 2)
                rgba.insert(rgba.end(), {0xff, 0x00, 0x00, 0xff});
            else
                rgba.insert(rgba.end(), {0x00, 0x00, 0xff, 0x80});
        }
    }
    return rgba;
}

}  // namespace

// The program's own icon is 512 pixels square: alone it does not fit in the
// property, which is why the window had no icon at all.
TEST(WindowIcon, TheDefaultIconBecomesSizesThatFitTheWindowProperty) {
    const RgbaIcon icon = tavik::config::default_icon();
    // Confirms the premise: the source alone is over the limit, so the list must hold only smaller
    // copies.
    ASSERT_GT(2 + std::size_t(icon.width) * icon.height, kMaxIconCardinals);
    auto list = window_icon_list(icon);
    EXPECT_EQ(sides(list), (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
    EXPECT_LE(cardinals(list), kMaxIconCardinals);
    for (const auto& pixbuf : list) {
        EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf.get()));
        EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(pixbuf.get()), 8);
    }
}

TEST(WindowIcon, ScaledCopiesKeepThePicture) {
    const auto rgba = halves(64);
    auto list = window_icon_list(RgbaIcon{64, 64, rgba});
    ASSERT_EQ(sides(list), (std::vector<int>{16, 24, 32, 48, 64}));
    for (const auto& pixbuf : list) {
        const int side = gdk_pixbuf_get_width(pixbuf.get());
        const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
        const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
        // Samples the middle row a quarter and three quarters across, well inside each half, using
        // the row stride and 4 bytes per pixel.
        const guint8* left = pixels + (side / 2) * stride + (side / 4) * 4;
        const guint8* right = pixels + (side / 2) * stride + (3 * side / 4) * 4;
        EXPECT_EQ((std::vector<int>{left[0], left[1], left[2], left[3]}),
                  (std::vector<int>{0xff, 0, 0, 0xff}))
            << side;
        EXPECT_EQ((std::vector<int>{right[0], right[1], right[2]}), (std::vector<int>{0, 0, 0xff})) << side;
        // Alpha may be off by one from rounding in the scaling.
        EXPECT_LE(std::abs(int(right[3]) - 0x80), 1) << side;
    }
}

TEST(WindowIcon, OddPicturesKeepTheirProportionsOrGiveNothing) {
    const std::vector<std::uint8_t> wide(40 * 20 * 4, 0xff);
    auto list = window_icon_list(RgbaIcon{40, 20, wide});
    // Sizes follow the longer side: 16, 24 and 32 are under 40 and each keeps the 2:1 ratio, so 16
    // wide means 8 high.
    ASSERT_EQ(list.size(), 4u);  // 16, 24, 32 and the picture itself
    EXPECT_EQ(gdk_pixbuf_get_width(list[0].get()), 16);
    EXPECT_EQ(gdk_pixbuf_get_height(list[0].get()), 8);
    EXPECT_EQ(gdk_pixbuf_get_width(list[3].get()), 40);
    EXPECT_EQ(gdk_pixbuf_get_height(list[3].get()), 20);

    const std::vector<std::uint8_t> tiny(8 * 8 * 4, 0x40);
    // An 8-pixel icon is below every standard size, so only the icon itself comes back.
    EXPECT_EQ(sides(window_icon_list(RgbaIcon{8, 8, tiny})), std::vector<int>{8});
    // Missing pixel data, a zero size, or fewer than width*height*4 bytes give an empty list
    // rather than a partial one.
    EXPECT_TRUE(window_icon_list(RgbaIcon{8, 8, {}}).empty());
    EXPECT_TRUE(window_icon_list(RgbaIcon{0, 0, {}}).empty());
    EXPECT_TRUE(window_icon_list(RgbaIcon{9, 8, tiny}).empty());  // too few bytes for the size
}
