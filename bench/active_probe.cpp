// Waits for a window to become the active one on the X screen.
//
//   bench-active-probe WINDOW
//
// Prints "ready" once it listens to the root window's property changes, then,
// when the window manager's _NET_ACTIVE_WINDOW names WINDOW (decimal or 0x
// hex), prints the CLOCK_MONOTONIC time in seconds and exits 0. Exits 1 after
// ten seconds without it. Listening for the property change (no polling)
// makes the time that of the window manager's own announcement.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace {

Window active_window(Display* display, Window root, Atom active) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window window = None;
    if (XGetWindowProperty(display, root, active, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
        if (type == XA_WINDOW && format == 32 && count == 1) window = *reinterpret_cast<Window*>(data);
        XFree(data);
    }
    return window;
}

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench-active-probe WINDOW\n");
        return 2;
    }
    const Window target = std::strtoul(argv[1], nullptr, 0);
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "bench-active-probe: no display\n");
        return 2;
    }
    const Window root = DefaultRootWindow(display);
    const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    XSelectInput(display, root, PropertyChangeMask);
    XSync(display, False);
    std::printf("ready\n");
    std::fflush(stdout);
    const double deadline = now() + 10;
    for (;;) {
        if (active_window(display, root, active) == target) {
            std::printf("%.6f\n", now());
            return 0;
        }
        // Wait for the next change of any root property, then look again.
        while (XPending(display) == 0) {
            const double left = deadline - now();
            if (left <= 0) return 1;
            pollfd fd{ConnectionNumber(display), POLLIN, 0};
            poll(&fd, 1, static_cast<int>(left * 1000) + 1);
        }
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
        }
    }
}
