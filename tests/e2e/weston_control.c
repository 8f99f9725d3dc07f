// A weston module for the Wayland leg of the end-to-end tests: what the
// headless backend lacks and a desktop has.
//
//   - A seat with a keyboard and a pointer. The headless backend makes none,
//     and GTK reads the seat's keyboard as every desktop has one.
//   - A control socket (path in TAVIK_WESTON_CONTROL) answering one command
//     per connection, from the compositor's own records:
//       "list\n"       one JSON line per xdg surface: the client's PID, the
//                      app_id and title it set, and whether a view of it is
//                      in a layer that is on screen (a minimised window's is not)
//       "close PID\n"  sends xdg_toplevel.close to every surface of that
//                      process, as a dock's "Close" does; answers "closed N"
//
// Built by tests/e2e/wayland.py against libweston 10 and loaded with --modules.
#define _GNU_SOURCE
#include <errno.h>
#include <libweston-desktop/libweston-desktop.h>
#include <libweston/libweston.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server-core.h>

// libweston exports these to its backends, but its installed headers do not
// declare them (weston 10's libweston-internal.h does).
void weston_seat_init(struct weston_seat* seat, struct weston_compositor* ec, const char* seat_name);
int weston_seat_init_keyboard(struct weston_seat* seat, struct xkb_keymap* keymap);
int weston_seat_init_pointer(struct weston_seat* seat);
void weston_seat_release(struct weston_seat* seat);

// weston's own entry point for modules.
int wet_module_init(struct weston_compositor* compositor, int* argc, char* argv[]);

struct tracked_surface {
    struct wl_list link;
    struct weston_surface* surface;
    struct wl_listener destroy;
};

struct control {
    struct weston_compositor* compositor;
    struct weston_seat seat;
    struct wl_list surfaces;  // tracked_surface::link, every surface made since start
    struct wl_listener surface_created;
    struct wl_listener compositor_destroyed;
    struct wl_event_source* listening;
    int listen_fd;
    struct sockaddr_un address;
};

static void surface_destroyed(struct wl_listener* listener, void* data) {
    (void)data;
    struct tracked_surface* tracked = wl_container_of(listener, tracked, destroy);
    wl_list_remove(&tracked->link);
    wl_list_remove(&tracked->destroy.link);
    free(tracked);
}

static void surface_created(struct wl_listener* listener, void* data) {
    struct control* control = wl_container_of(listener, control, surface_created);
    struct weston_surface* surface = data;
    struct tracked_surface* tracked = calloc(1, sizeof *tracked);
    if (tracked == NULL) return;
    tracked->surface = surface;
    tracked->destroy.notify = surface_destroyed;
    wl_signal_add(&surface->destroy_signal, &tracked->destroy);
    wl_list_insert(control->surfaces.prev, &tracked->link);
}

static bool layer_on_screen(struct weston_compositor* compositor, struct weston_layer* layer) {
    struct weston_layer* shown;
    wl_list_for_each(shown, &compositor->layer_list, link) {
        if (shown == layer) return true;
    }
    return false;
}

static bool surface_on_screen(struct weston_compositor* compositor, struct weston_surface* surface) {
    struct weston_view* view;
    wl_list_for_each(view, &surface->views, surface_link) {
        if (weston_view_is_mapped(view) && view->layer_link.layer != NULL &&
            layer_on_screen(compositor, view->layer_link.layer))
            return true;
    }
    return false;
}

// A JSON string, or null; control characters escaped, so a hostile title
// cannot break the line apart.
static void put_json_string(FILE* out, const char* text) {
    if (text == NULL) {
        fputs("null", out);
        return;
    }
    fputc('"', out);
    for (const unsigned char* c = (const unsigned char*)text; *c != '\0'; ++c) {
        if (*c == '"' || *c == '\\')
            fprintf(out, "\\%c", *c);
        else if (*c < 0x20 || *c == 0x7f)
            fprintf(out, "\\u%04x", *c);
        else
            fputc(*c, out);
    }
    fputc('"', out);
}

static void list_surfaces(struct control* control, FILE* out) {
    struct tracked_surface* tracked;
    wl_list_for_each(tracked, &control->surfaces, link) {
        if (!weston_surface_is_desktop_surface(tracked->surface)) continue;
        struct weston_desktop_surface* desktop = weston_surface_get_desktop_surface(tracked->surface);
        fprintf(out, "{\"pid\": %d, \"app_id\": ", (int)weston_desktop_surface_get_pid(desktop));
        put_json_string(out, weston_desktop_surface_get_app_id(desktop));
        fputs(", \"title\": ", out);
        put_json_string(out, weston_desktop_surface_get_title(desktop));
        fprintf(out, ", \"shown\": %s}\n",
                surface_on_screen(control->compositor, tracked->surface) ? "true" : "false");
    }
}

static void close_surfaces_of(struct control* control, pid_t pid, FILE* out) {
    int closed = 0;
    struct tracked_surface* tracked;
    wl_list_for_each(tracked, &control->surfaces, link) {
        if (!weston_surface_is_desktop_surface(tracked->surface)) continue;
        struct weston_desktop_surface* desktop = weston_surface_get_desktop_surface(tracked->surface);
        if (weston_desktop_surface_get_pid(desktop) != pid) continue;
        weston_desktop_surface_close(desktop);
        ++closed;
    }
    fprintf(out, "closed %d\n", closed);
}

static void answer(struct control* control, const char* command, FILE* out) {
    char* end = NULL;
    if (strcmp(command, "list") == 0) {
        list_surfaces(control, out);
    } else if (strncmp(command, "close ", 6) == 0) {
        errno = 0;
        long pid = strtol(command + 6, &end, 10);
        if (errno != 0 || end == command + 6 || *end != '\0' || pid <= 0 || pid > INT32_MAX)
            fputs("error: close takes a PID\n", out);
        else
            close_surfaces_of(control, (pid_t)pid, out);
    } else {
        fputs("error: unknown command\n", out);
    }
}

// One command per connection, read with a time limit: the compositor's loop
// waits for no peer longer than that.
static int connection_ready(int fd, uint32_t mask, void* data) {
    (void)mask;
    struct control* control = data;
    int peer = accept4(fd, NULL, NULL, SOCK_CLOEXEC);
    if (peer < 0) return 0;
    struct timeval limit = {.tv_sec = 2, .tv_usec = 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(peer, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    char command[64];
    size_t length = 0;
    while (length < sizeof command - 1) {
        ssize_t got = read(peer, command + length, sizeof command - 1 - length);
        if (got <= 0) break;
        length += (size_t)got;
        if (memchr(command, '\n', length) != NULL) break;
    }
    command[length] = '\0';
    char* newline = strchr(command, '\n');
    FILE* out = fdopen(peer, "w");
    if (out == NULL) {
        close(peer);
        return 0;
    }
    if (newline == NULL)
        fputs("error: no command line\n", out);
    else {
        *newline = '\0';
        answer(control, command, out);
    }
    fclose(out);
    return 0;
}

static void compositor_destroyed(struct wl_listener* listener, void* data) {
    (void)data;
    struct control* control = wl_container_of(listener, control, compositor_destroyed);
    wl_list_remove(&control->surface_created.link);
    struct tracked_surface* tracked;
    struct tracked_surface* next;
    wl_list_for_each_safe(tracked, next, &control->surfaces, link) {
        surface_destroyed(&tracked->destroy, NULL);
    }
    if (control->listening != NULL) wl_event_source_remove(control->listening);
    if (control->listen_fd >= 0) {
        close(control->listen_fd);
        unlink(control->address.sun_path);
    }
    weston_seat_release(&control->seat);
    free(control);
}

static int listen_on(struct control* control, const char* path) {
    if (strlen(path) >= sizeof control->address.sun_path) {
        weston_log("tavik control: socket path too long: %s\n", path);
        return -1;
    }
    control->address.sun_family = AF_UNIX;
    strcpy(control->address.sun_path, path);
    control->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (control->listen_fd < 0 ||
        bind(control->listen_fd, (struct sockaddr*)&control->address, sizeof control->address) != 0 ||
        listen(control->listen_fd, 8) != 0) {
        weston_log("tavik control: cannot listen on %s: %s\n", path, strerror(errno));
        return -1;
    }
    struct wl_event_loop* loop = wl_display_get_event_loop(control->compositor->wl_display);
    control->listening =
        wl_event_loop_add_fd(loop, control->listen_fd, WL_EVENT_READABLE, connection_ready, control);
    return control->listening == NULL ? -1 : 0;
}

int wet_module_init(struct weston_compositor* compositor, int* argc, char* argv[]) {
    (void)argc;
    (void)argv;
    const char* path = getenv("TAVIK_WESTON_CONTROL");
    if (path == NULL || path[0] != '/') {
        weston_log("tavik control: TAVIK_WESTON_CONTROL must name the socket by its absolute path\n");
        return -1;
    }
    struct control* control = calloc(1, sizeof *control);
    if (control == NULL) return -1;
    control->compositor = compositor;
    control->listen_fd = -1;
    wl_list_init(&control->surfaces);
    weston_seat_init(&control->seat, compositor, "default");
    control->compositor_destroyed.notify = compositor_destroyed;
    wl_signal_add(&compositor->destroy_signal, &control->compositor_destroyed);
    control->surface_created.notify = surface_created;
    wl_signal_add(&compositor->create_surface_signal, &control->surface_created);
    if (weston_seat_init_keyboard(&control->seat, NULL) != 0 ||
        weston_seat_init_pointer(&control->seat) != 0 || listen_on(control, path) != 0) {
        weston_log("tavik control: cannot set up the seat and the control socket\n");
        return -1;
    }
    return 0;
}
