// Finding a program's window on the X screen, for the bench's probes: the
// clock they report in, an X error handler that only notes the failure, and
// the search for the viewable top-level window a process owns.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <time.h>

#include <optional>

namespace bench {

inline double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline bool x_failed = false;

// A window can go away or change between two requests; that only means
// "not yet" to the poll.
inline int on_x_error(Display*, XErrorEvent*) {
    x_failed = true;
    return 0;
}

inline std::optional<unsigned long> window_pid(Display* display, Window window) {
    static const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> pid;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr && count == 1 && format == 32)
        pid = *reinterpret_cast<unsigned long*>(data);
    if (data != nullptr) XFree(data);
    return pid;
}

// Depth-first over the whole tree: the window manager reparents clients into
// its frames, so top-level clients are not children of the root.
inline std::optional<Window> find_viewable(Display* display, Window parent, unsigned long pid) {
    Window root_return = 0;
    Window parent_return = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, parent, &root_return, &parent_return, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
        if (window_pid(display, children[i]) == pid) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(display, children[i], &attributes) &&
                attributes.map_state == IsViewable && attributes.width > 1 && attributes.height > 1)
                found = children[i];
        }
        if (!found) found = find_viewable(display, children[i], pid);
    }
    if (children != nullptr) XFree(children);
    return found;
}

}  // namespace bench
