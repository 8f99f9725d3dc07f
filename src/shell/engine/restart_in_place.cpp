// Starting the client again in its own place when the engine gives up on a process.
#include "shell/engine/restart_in_place.h"

#include <gio/gio.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <vector>

#include "shell/base/gobject_ptr.h"
#include "shell/base/process_stat.h"

extern char** environ;

namespace tavik::shell {

namespace {

constexpr const char* kMarker = "TAVIK_WEB_RESTART";
// How long the new image waits for the bus to drop the replaced one.
constexpr gint64 kBusReleaseWaitUs = 2 * G_USEC_PER_SEC;
// A copy that ran this long was no restart loop: its successor counts afresh.
constexpr auto kLongRun = std::chrono::minutes(1);
// Restarts that follow each other this often go at once; later ones wait.
constexpr unsigned kQuickRestarts = 2;
constexpr auto kLongestDelay = std::chrono::seconds(30);

void write_stderr(std::string_view rest) {
    while (!rest.empty()) {
        ssize_t n = write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The replaced image's helpers (network process, D-Bus proxy) are still this
// PID's children until they notice and end; reap them.
void reap_leftover_children() {
    const pid_t self = getpid();
    for (pid_t pid : process_ids()) {
        if (auto stat = read_process_stat(pid); stat && stat->parent == self)
            g_child_watch_add(
                static_cast<GPid>(pid), [](GPid, gint, gpointer) {}, nullptr);
    }
}

// The replaced image's names on the session bus (the single-instance guard's,
// the tray's) go when the bus notices its connection closed. The copy in its
// place must not ask for them before: it would take itself for a second start.
void wait_until_gone_from_bus(const std::string& unique_name) {
    auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) return;
    const gint64 deadline = g_get_monotonic_time() + kBusReleaseWaitUs;
    while (g_get_monotonic_time() < deadline) {
        GVariantPtr reply(g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", unique_name.c_str()), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, 500, nullptr, nullptr));
        if (!reply) return;
        gboolean owned = FALSE;
        g_variant_get(reply.get(), "(b)", &owned);
        if (!owned) return;
        g_usleep(10 * 1000);
    }
}

std::optional<unsigned> parse_count(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::string format_restart_marker(const RestartMarker& marker) {
    return std::string("sandbox=") + (marker.sandbox ? "on" : "off") +
           " lost=" + std::to_string(marker.lost_starts) + " bus=" + marker.bus_name;
}

std::optional<RestartMarker> parse_restart_marker(std::string_view text) {
    RestartMarker marker;
    bool sandbox = false, lost = false, bus = false;
    while (!text.empty()) {
        const std::string_view word = text.substr(0, text.find(' '));
        text.remove_prefix(std::min(text.size(), word.size() + 1));
        const auto equals = word.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        const std::string_view key = word.substr(0, equals), value = word.substr(equals + 1);
        if (key == "sandbox" && !sandbox && (value == "on" || value == "off")) {
            marker.sandbox = value == "on";
            sandbox = true;
        } else if (key == "lost" && !lost && parse_count(value)) {
            marker.lost_starts = *parse_count(value);
            lost = true;
        } else if (key == "bus" && !bus &&
                   (value.empty() || g_dbus_is_unique_name(std::string(value).c_str()))) {
            marker.bus_name = value;
            bus = true;
        } else {
            return std::nullopt;
        }
    }
    if (!sandbox || !lost || !bus) return std::nullopt;
    return marker;
}

unsigned lost_starts_after(unsigned previous, std::chrono::steady_clock::duration ran) {
    if (ran >= kLongRun || previous == UINT_MAX) return 1;
    return previous + 1;
}

std::chrono::seconds restart_delay(unsigned lost_starts) {
    if (lost_starts <= kQuickRestarts) return std::chrono::seconds(0);
    const unsigned doublings = std::min(lost_starts - kQuickRestarts, 5U);
    return std::min(std::chrono::seconds(1U << doublings), kLongestDelay);
}

std::optional<RestartMarker> take_restart_marker() {
    const char* value = g_getenv(kMarker);
    if (value == nullptr) return std::nullopt;
    auto marker = parse_restart_marker(value);
    g_unsetenv(kMarker);
    if (!marker) return std::nullopt;
    reap_leftover_children();
    if (!marker->bus_name.empty()) wait_until_gone_from_bus(marker->bus_name);
    return marker;
}

void restart_in_place(const std::string& line, const RestartMarker& marker) {
    write_stderr(line);
    if (const auto delay = restart_delay(marker.lost_starts); delay.count() > 0)
        g_usleep(static_cast<gulong>(delay.count()) * G_USEC_PER_SEC);

    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    self[length > 0 ? length : 0] = '\0';

    const std::string entry = std::string(kMarker) + "=" + format_restart_marker(marker);
    const std::size_t name_length = std::strlen(kMarker) + 1;
    std::vector<char*> environment;
    for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, entry.c_str(), name_length) != 0) environment.push_back(*variable);
    }
    environment.push_back(const_cast<char*>(entry.c_str()));
    environment.push_back(nullptr);

    // Only the standard streams go across: the engine's sockets and files
    // belong to the process image that is being replaced.
    close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    char* argv[] = {self, nullptr};
    if (self[0] != '\0') execve(self, argv, environment.data());
    // A replaced executable ("... (deleted)") can still be started through its link.
    execve("/proc/self/exe", argv, environment.data());
    write_stderr(std::string("Tavik: could not start again: ") + std::strerror(errno) + "\n");
}

}  // namespace tavik::shell
