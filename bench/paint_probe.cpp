// Watches the X screen for the first paint of a program's window.
//
//   bench-paint-probe [--dump DIR]
//
// Reads commands from standard input, one a line:
//   watch PID   find the top-level window of PID (its _NET_WM_PID) and poll
//               its pixels until web content shows; answers
//               "mapped T painted T earliest T" (CLOCK_MONOTONIC seconds:
//               the window became viewable; the read that saw content ended;
//               the read before it, which did not, began) or "timeout".
//
// "Content" is what neither an unpainted window nor a web view that has not
// drawn a page yet can show: the window's pixels, leaving out pure black (X's
// unpainted area), are no longer one colour. A window that GTK or WebKit
// filled with a background colour is one colour however it is filled, so no
// page is needed to know the colour beforehand, and the same rule serves our
// dark launch page and the floor's workspace page on WebKit's white.
//
// The window is read with MIT-SHM (a few milliseconds for 1280 x 840), so
// the poll interval is about 2 ms plus the read. --dump writes every frame
// that differs from the previous one as a PPM file, to check the rule by eye.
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
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "x_window_search.h"

using bench::find_viewable;
using bench::now;
using bench::on_x_error;
using bench::x_failed;

namespace {

// Samples outside the window's main colour, at every second pixel of every
// second row, that make a paint: about 150 screen pixels, far less than the
// launch page's logo or a line of the workspace page's text, far more than
// any stray pixel.
constexpr std::size_t kContentSamples = 40;
constexpr double kTimeoutSeconds = 30.0;
constexpr useconds_t kPollMicroseconds = 2000;

class Grabber {
public:
    explicit Grabber(Display* display) : display_(display) {}
    ~Grabber() { release(); }

    // The window's pixels, or nullptr when it cannot be read right now.
    XImage* grab(Window window) {
        XWindowAttributes attributes{};
        x_failed = false;
        if (!XGetWindowAttributes(display_, window, &attributes) || attributes.map_state != IsViewable)
            return nullptr;
        if (image_ == nullptr || image_->width != attributes.width || image_->height != attributes.height) {
            release();
            image_ = XShmCreateImage(display_, attributes.visual, static_cast<unsigned>(attributes.depth),
                                     ZPixmap, nullptr, &info_, static_cast<unsigned>(attributes.width),
                                     static_cast<unsigned>(attributes.height));
            if (image_ == nullptr) return nullptr;
            info_.shmid =
                shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height,
                       IPC_CREAT | 0600);
            info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
            info_.readOnly = False;
            XShmAttach(display_, &info_);
            XSync(display_, False);
            // Marked for removal now, so no segment outlives this process.
            shmctl(info_.shmid, IPC_RMID, nullptr);
        }
        if (!XShmGetImage(display_, window, image_, 0, 0, AllPlanes)) return nullptr;
        XSync(display_, False);
        return x_failed ? nullptr : image_;
    }

private:
    void release() {
        if (image_ == nullptr) return;
        XShmDetach(display_, &info_);
        XSync(display_, False);
        XDestroyImage(image_);
        shmdt(info_.shmaddr);
        image_ = nullptr;
    }

    Display* display_;
    XImage* image_ = nullptr;
    XShmSegmentInfo info_{};
};

// True when the window shows more than one colour besides black.
bool shows_content(const XImage* image) {
    constexpr std::uint32_t kBlack = 0;
    std::optional<std::uint32_t> main_colour;
    std::size_t others = 0;
    for (int y = 0; y < image->height; y += 2) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(image->data + y * image->bytes_per_line);
        for (int x = 0; x < image->width; x += 2) {
            const std::uint32_t pixel = row[x] & 0xffffffu;
            if (pixel == kBlack) continue;
            if (!main_colour) main_colour = pixel;
            if (pixel != *main_colour && ++others >= kContentSamples) return true;
        }
    }
    return false;
}

void dump(const std::string& directory, int index, double time, const XImage* image) {
    const std::string path = directory + "/frame-" + std::to_string(index) + ".ppm";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return;
    std::fprintf(file, "P6\n# t=%.6f\n%d %d\n255\n", time, image->width, image->height);
    std::vector<unsigned char> row(static_cast<std::size_t>(image->width) * 3);
    for (int y = 0; y < image->height; ++y) {
        const auto* pixels = reinterpret_cast<const std::uint32_t*>(image->data + y * image->bytes_per_line);
        for (int x = 0; x < image->width; ++x) {
            row[static_cast<std::size_t>(x) * 3] = static_cast<unsigned char>(pixels[x] >> 16);
            row[static_cast<std::size_t>(x) * 3 + 1] = static_cast<unsigned char>(pixels[x] >> 8);
            row[static_cast<std::size_t>(x) * 3 + 2] = static_cast<unsigned char>(pixels[x]);
        }
        std::fwrite(row.data(), 1, row.size(), file);
    }
    std::fclose(file);
}

std::string watch(Display* display, Grabber& grabber, unsigned long pid, const std::string& dump_directory) {
    const double deadline = now() + kTimeoutSeconds;
    std::optional<Window> window;
    double mapped = 0;
    while (!window) {
        if (now() > deadline) return "timeout";
        window = find_viewable(display, DefaultRootWindow(display), pid);
        if (window) {
            mapped = now();
        } else {
            usleep(kPollMicroseconds);
        }
    }
    std::vector<char> previous;
    int frame = 0;
    double previous_read = mapped;
    for (;;) {
        const double before = now();
        if (before > deadline) return "timeout";
        XImage* image = grabber.grab(*window);
        if (image != nullptr) {
            if (image->bits_per_pixel != 32) return "unsupported-depth";
            if (!dump_directory.empty()) {
                const std::size_t size = static_cast<std::size_t>(image->bytes_per_line) * image->height;
                if (previous.size() != size || std::memcmp(previous.data(), image->data, size) != 0) {
                    previous.assign(image->data, image->data + size);
                    dump(dump_directory, frame++, before, image);
                }
            }
            // The paint was on screen when this read ended, and was not yet
            // when the previous one began: report both bounds.
            if (shows_content(image)) {
                char answer[128];
                std::snprintf(answer, sizeof answer, "mapped %.6f painted %.6f earliest %.6f", mapped, now(),
                              previous_read);
                return answer;
            }
        }
        previous_read = before;
        usleep(kPollMicroseconds);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string dump_directory;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dump") == 0 && i + 1 < argc) {
            dump_directory = argv[++i];
        } else {
            std::fprintf(stderr, "usage: bench-paint-probe [--dump DIR]\n");
            return 2;
        }
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "bench-paint-probe: cannot open the display\n");
        return 1;
    }
    if (!XShmQueryExtension(display)) {
        std::fprintf(stderr, "bench-paint-probe: the display has no MIT-SHM\n");
        return 1;
    }
    XSetErrorHandler(on_x_error);
    {
        // Gone before the display it reads from.
        Grabber grabber(display);
        std::string line;
        std::cout << "ready" << std::endl;
        while (std::getline(std::cin, line)) {
            unsigned long pid = 0;
            if (std::sscanf(line.c_str(), "watch %lu", &pid) == 1) {
                std::cout << watch(display, grabber, pid, dump_directory) << std::endl;
            } else {
                std::cout << "unknown-command" << std::endl;
            }
        }
    }
    XCloseDisplay(display);
    return 0;
}
