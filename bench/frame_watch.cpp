// Records every distinct frame a program's window shows on the X screen for a
// while, to see what a start looks like frame by frame: whether the window
// ever falls back to one plain colour once it has shown content (the native
// opening state handing over to the web view must not).
//
//   bench-frame-watch PID SECONDS [DIR]
//
// Finds the viewable top-level window of PID (its _NET_WM_PID), reads it with
// MIT-SHM about every 2 ms for SECONDS from the moment it is viewable, and
// prints one line per distinct frame:
//   T KIND CHANGED [#RRGGBB]
// T: seconds since the window became viewable; KIND: "plain" (one colour
// besides X's black, given after CHANGED) or "content"; CHANGED: pixels off
// the previous frame by more than 48 in a channel. The last line is "blank-after-content N", the
// frames that were plain after the first content. DIR gets each frame as PPM.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "x_window_search.h"

using bench::find_viewable;
using bench::now;
using bench::on_x_error;
using bench::x_failed;

namespace {

// A frame of one colour besides X's black: that colour (0 when all black).
std::optional<std::uint32_t> plain(const XImage* image) {
    std::optional<std::uint32_t> colour;
    for (int y = 0; y < image->height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(image->data + y * image->bytes_per_line);
        for (int x = 0; x < image->width; ++x) {
            const std::uint32_t pixel = row[x] & 0xffffffu;
            if (pixel == 0) continue;
            if (!colour) colour = pixel;
            if (pixel != *colour) return std::nullopt;
        }
    }
    return colour.value_or(0);
}

std::size_t changed(const std::vector<std::uint32_t>& before, const std::vector<std::uint32_t>& after) {
    if (before.size() != after.size()) return after.size();
    std::size_t count = 0;
    for (std::size_t i = 0; i < after.size(); ++i) {
        const std::uint32_t a = before[i];
        const std::uint32_t b = after[i];
        for (int shift = 0; shift < 24; shift += 8) {
            if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) >
                48) {
                ++count;
                break;
            }
        }
    }
    return count;
}

void dump(const std::string& directory, int index, const XImage* image) {
    const std::string path = directory + "/frame-" + std::to_string(index) + ".ppm";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return;
    std::fprintf(file, "P6\n%d %d\n255\n", image->width, image->height);
    for (int y = 0; y < image->height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(image->data + y * image->bytes_per_line);
        for (int x = 0; x < image->width; ++x) {
            const unsigned char rgb[3] = {static_cast<unsigned char>(row[x] >> 16),
                                          static_cast<unsigned char>(row[x] >> 8),
                                          static_cast<unsigned char>(row[x])};
            std::fwrite(rgb, 1, 3, file);
        }
    }
    std::fclose(file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: bench-frame-watch PID SECONDS [DIR]\n");
        return 2;
    }
    const unsigned long pid = std::strtoul(argv[1], nullptr, 10);
    const double seconds = std::strtod(argv[2], nullptr);
    const std::string directory = argc == 4 ? argv[3] : "";
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr || !XShmQueryExtension(display)) {
        std::fprintf(stderr, "bench-frame-watch: no display with MIT-SHM\n");
        return 1;
    }
    XSetErrorHandler(on_x_error);
    std::optional<Window> window;
    const double give_up = now() + 30;
    while (!window && now() < give_up) {
        window = find_viewable(display, DefaultRootWindow(display), pid);
        if (!window) usleep(2000);
    }
    if (!window) {
        std::printf("no-window\n");
        return 1;
    }
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, *window, &attributes);
    XShmSegmentInfo info{};
    XImage* image = XShmCreateImage(display, attributes.visual, static_cast<unsigned>(attributes.depth),
                                    ZPixmap, nullptr, &info, static_cast<unsigned>(attributes.width),
                                    static_cast<unsigned>(attributes.height));
    if (image == nullptr || image->bits_per_pixel != 32) {
        std::printf("unsupported-window\n");
        return 1;
    }
    info.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height,
                        IPC_CREAT | 0600);
    info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    XShmAttach(display, &info);
    XSync(display, False);
    shmctl(info.shmid, IPC_RMID, nullptr);

    const double mapped = now();
    std::vector<std::uint32_t> previous;
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(image->width) * image->height);
    bool seen_content = false;
    int frames = 0;
    int blank_after_content = 0;
    while (now() - mapped < seconds) {
        x_failed = false;
        const double at = now();
        if (XShmGetImage(display, *window, image, 0, 0, AllPlanes) && (XSync(display, False), !x_failed)) {
            for (int y = 0; y < image->height; ++y)
                std::memcpy(&pixels[static_cast<std::size_t>(y) * image->width],
                            image->data + y * image->bytes_per_line,
                            static_cast<std::size_t>(image->width) * 4);
            if (pixels != previous) {
                const std::optional<std::uint32_t> colour = plain(image);
                if (!colour) seen_content = true;
                if (colour && seen_content) ++blank_after_content;
                std::printf("%.4f %s %zu", at - mapped, colour ? "plain" : "content",
                            changed(previous, pixels));
                if (colour) std::printf(" #%06x", *colour);
                std::printf("\n");
                if (!directory.empty()) dump(directory, frames, image);
                ++frames;
                previous = pixels;
            }
        }
        usleep(2000);
    }
    std::printf("blank-after-content %d\n", blank_after_content);
    XShmDetach(display, &info);
    XDestroyImage(image);
    shmdt(info.shmaddr);
    XCloseDisplay(display);
    return 0;
}
