// The window icon as the sizes a window manager reads.
#include "shell/web/window_icon.h"

#include <algorithm>
#include <memory>

namespace tavik::shell {

namespace {

struct GListDeleter {
    void operator()(GList* list) const { g_list_free(list); }
};

}  // namespace

std::vector<GObjectPtr<GdkPixbuf>> window_icon_list(const config::RgbaIcon& icon) {
    std::vector<GObjectPtr<GdkPixbuf>> list;
    if (icon.width == 0 || icon.height == 0 || icon.width > 4096 || icon.height > 4096 ||
        icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
        return list;
    }
    // The pixels are constant data of the program, so the source borrows them;
    // every scaled copy owns its own.
    auto source = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));
    const int width = static_cast<int>(icon.width);
    const int height = static_cast<int>(icon.height);
    std::size_t cardinals = 0;
    auto fits = [&cardinals](int w, int h) {
        std::size_t needed = 2 + std::size_t(w) * std::size_t(h);
        if (cardinals + needed > kMaxIconCardinals) return false;
        cardinals += needed;
        return true;
    };
    for (int side : kWindowIconSizes) {
        if (side >= width && side >= height) break;
        // Scaled to the side that is longer; the other keeps the proportion.
        int w = width >= height ? side : std::max(1, side * width / height);
        int h = width >= height ? std::max(1, side * height / width) : side;
        if (!fits(w, h)) break;
        list.push_back(
            GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_scale_simple(source.get(), w, h, GDK_INTERP_BILINEAR)));
    }
    if (fits(width, height)) list.push_back(std::move(source));
    return list;
}

void apply_window_icon(GtkWindow* window, const config::RgbaIcon& icon) {
    auto pixbufs = window_icon_list(icon);
    if (pixbufs.empty()) return;
    GList* raw = nullptr;
    for (auto it = pixbufs.rbegin(); it != pixbufs.rend(); ++it)
        raw = g_list_prepend(raw, it->get());
    // GTK takes references of its own to the pixbufs; the list cells are ours.
    std::unique_ptr<GList, GListDeleter> list(raw);
    // The default also covers the windows GTK opens for us (the print dialog).
    gtk_window_set_default_icon_list(list.get());
    gtk_window_set_icon_list(window, list.get());
}

}  // namespace tavik::shell
