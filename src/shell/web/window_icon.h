// The window's icon as the list of sizes an X11 window manager reads from
// _NET_WM_ICON. GDK silently drops every icon from the first one that would
// take the property past 262144 cardinals (2 + width * height each), so the
// 512-pixel picture alone would leave the window with no icon at all.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <array>
#include <cstddef>
#include <vector>

#include "config/default_icon.h"
#include "shell/base/gobject_ptr.h"

namespace tavik::shell {

// GDK's limit for one window property, in 32-bit cardinals.
inline constexpr std::size_t kMaxIconCardinals = 262144;
// The sizes docks, task bars and window switchers ask for.
inline constexpr std::array<int, 7> kWindowIconSizes = {16, 24, 32, 48, 64, 128, 256};

// The picture at each standard size below its own, and the picture itself when
// it fits in the property too; smallest first. Empty for an unusable picture.
std::vector<GObjectPtr<GdkPixbuf>> window_icon_list(const config::RgbaIcon& icon);

// Sets the list as the default icon of every window and as `window`'s own.
void apply_window_icon(GtkWindow* window, const config::RgbaIcon& icon);

}  // namespace tavik::shell
