// Starting the client again in its own place when the engine gives up on a process.
#include "shell/engine/restart_in_place.h"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <glib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shell/base/gobject_ptr.h"
#include "shell/base/process_stat.h"
#include "shell/base/unique_fd.h"

extern char** environ;

namespace tavik::shell {

namespace {

// The memory file's name, as /proc/self/fd shows its link.
constexpr const char* kRecordName = "tavik-restart-in-place";
constexpr std::string_view kRecordLink = "/memfd:tavik-restart-in-place (deleted)";
constexpr unsigned kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
constexpr std::string_view kHeading = "tavik restart in place\n";
// A marker with every download a window can have under way fits many times over.
constexpr std::size_t kMaxRecord = 64 * 1024;
constexpr std::size_t kMaxDownloads = 64;
constexpr std::size_t kMaxDownloadName = 255;
// How long the new image waits for the bus to drop the replaced one.
constexpr gint64 kBusReleaseWaitUs = 2 * G_USEC_PER_SEC;
// A copy that ran this long was no restart loop: its successor counts afresh.
constexpr auto kLongRun = std::chrono::minutes(1);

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

template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || text.front() == '-')
        return std::nullopt;
    return value;
}

const char* process_name(EngineProcess process) {
    switch (process) {
        case EngineProcess::web:
            return "web";
        case EngineProcess::network:
            return "network";
        case EngineProcess::unknown:
            break;
    }
    return "unknown";
}

std::optional<EngineProcess> parse_process(std::string_view text) {
    for (EngineProcess process : {EngineProcess::unknown, EngineProcess::web, EngineProcess::network}) {
        if (text == process_name(process)) return process;
    }
    return std::nullopt;
}

// A name as the downloads room gives it: one printable UTF-8 line.
bool plain_name(std::string_view name) {
    return !name.empty() && name.size() <= kMaxDownloadName &&
           g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr) &&
           std::ranges::none_of(name,
                                [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::optional<std::string> read_record(int fd) {
    if (static_cast<unsigned>(fcntl(fd, F_GET_SEALS)) != kSeals) return std::nullopt;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() || info.st_size <= 0 ||
        static_cast<std::size_t>(info.st_size) > kMaxRecord) {
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return text;
}

}  // namespace

std::optional<ProcessIdentity> own_identity() {
    UniqueFd fd(open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char buffer[1024];
    const ssize_t n = read(fd.get(), buffer, sizeof buffer - 1);
    if (n <= 0) return std::nullopt;
    std::string_view stat(buffer, static_cast<std::size_t>(n));
    // After the command name, which may hold anything: state is field 3, start time field 22.
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    std::vector<std::string_view> fields;
    while (!rest.empty() && fields.size() < 20) {
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        const auto end = std::min(rest.find(' '), rest.size());
        if (end > 0) fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    if (fields.size() < 20) return std::nullopt;
    const auto start = parse_number<unsigned long long>(fields[19]);
    if (!start) return std::nullopt;
    return ProcessIdentity{getpid(), *start};
}

std::string format_restart_marker(const RestartMarker& marker, const ProcessIdentity& owner) {
    std::string text(kHeading);
    text += "owner=" + std::to_string(owner.pid) + ":" + std::to_string(owner.start_time) + "\n";
    text += std::string("sandbox=") + (marker.sandbox ? "on" : "off") + "\n";
    text += "lost=" + std::to_string(marker.lost_starts) + "\n";
    text += "sandbox-failures=" + std::to_string(marker.sandbox_failures) + "\n";
    text += std::string("ended=") + process_name(marker.ended) + "\n";
    text += "bus=" + marker.bus_name + "\n";
    for (const std::string& name : marker.downloads) {
        if (plain_name(name)) text += "download=" + name + "\n";
    }
    return text;
}

std::optional<ParsedMarker> parse_restart_marker(std::string_view text) {
    if (!text.starts_with(kHeading) || !text.ends_with('\n')) return std::nullopt;
    text.remove_prefix(kHeading.size());
    ParsedMarker parsed;
    RestartMarker& marker = parsed.marker;
    bool owner = false, sandbox = false, lost = false, failures = false, ended = false, bus = false;
    while (!text.empty()) {
        const std::string_view line = text.substr(0, text.find('\n'));
        text.remove_prefix(line.size() + 1);
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        const std::string_view key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "owner" && !owner) {
            const auto colon = value.find(':');
            const auto pid = parse_number<pid_t>(value.substr(0, colon));
            if (colon == std::string_view::npos || !pid) return std::nullopt;
            const auto start = parse_number<unsigned long long>(value.substr(colon + 1));
            if (!start) return std::nullopt;
            parsed.owner = {*pid, *start};
            owner = true;
        } else if (key == "sandbox" && !sandbox && (value == "on" || value == "off")) {
            marker.sandbox = value == "on";
            sandbox = true;
        } else if (key == "lost" && !lost && parse_number<unsigned>(value)) {
            marker.lost_starts = *parse_number<unsigned>(value);
            lost = true;
        } else if (key == "sandbox-failures" && !failures && parse_number<unsigned>(value)) {
            marker.sandbox_failures = *parse_number<unsigned>(value);
            failures = true;
        } else if (key == "ended" && !ended && parse_process(value)) {
            marker.ended = *parse_process(value);
            ended = true;
        } else if (key == "bus" && !bus &&
                   (value.empty() || g_dbus_is_unique_name(std::string(value).c_str()))) {
            marker.bus_name = value;
            bus = true;
        } else if (key == "download" && plain_name(value) && marker.downloads.size() < kMaxDownloads) {
            marker.downloads.emplace_back(value);
        } else {
            return std::nullopt;
        }
    }
    if (!owner || !sandbox || !lost || !failures || !ended || !bus) return std::nullopt;
    return parsed;
}

int make_restart_record(std::string_view text) {
    // Not closed on exec: the one descriptor the new image gets besides the standard streams.
    UniqueFd fd(memfd_create(kRecordName, MFD_ALLOW_SEALING));
    if (!fd) return -1;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += static_cast<std::size_t>(n);
    }
    if (fcntl(fd.get(), F_ADD_SEALS, kSeals) != 0) return -1;
    return fd.release();
}

std::optional<std::string> take_restart_record() {
    std::vector<int> descriptors;
    if (DIR* listing = opendir("/proc/self/fd")) {
        const int own = dirfd(listing);
        while (const dirent* entry = readdir(listing)) {
            const auto fd = parse_number<int>(entry->d_name);
            if (fd && *fd > STDERR_FILENO && *fd != own) descriptors.push_back(*fd);
        }
        closedir(listing);
    }
    std::optional<std::string> found;
    int records = 0;
    for (int fd : descriptors) {
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        char target[256];
        const ssize_t n = readlink(link.c_str(), target, sizeof target);
        if (n <= 0 || std::string_view(target, static_cast<std::size_t>(n)) != kRecordLink) continue;
        // Whatever it holds, no later program gets it.
        if (auto text = read_record(fd)) {
            found = std::move(text);
            ++records;
        }
        close(fd);
    }
    // Two would mean one of them is not the replaced image's.
    if (records != 1) return std::nullopt;
    return found;
}

unsigned lost_starts_after(unsigned previous, std::chrono::steady_clock::duration ran) {
    if (ran >= kLongRun || previous == UINT_MAX) return 1;
    return previous + 1;
}

std::optional<RestartMarker> take_restart_marker() {
    const auto record = take_restart_record();
    if (!record) return std::nullopt;
    auto parsed = parse_restart_marker(*record);
    // Made by this very process before its exec: same PID, same start.
    if (!parsed || own_identity() != parsed->owner) return std::nullopt;
    reap_leftover_children();
    if (!parsed->marker.bus_name.empty()) wait_until_gone_from_bus(parsed->marker.bus_name);
    return std::move(parsed->marker);
}

void restart_in_place(const std::string& line, const RestartMarker& marker) {
    write_stderr(line);

    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    self[length > 0 ? length : 0] = '\0';

    // Only the standard streams and the record go across: the engine's sockets
    // and files belong to the process image that is being replaced.
    close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    const auto identity = own_identity();
    if (!identity || make_restart_record(format_restart_marker(marker, *identity)) < 0)
        write_stderr(std::string("Tavik: could not pass on why it starts again: ") + std::strerror(errno) +
                     "\n");
    char* argv[] = {self, nullptr};
    if (self[0] != '\0') execve(self, argv, environ);
    // A replaced executable ("... (deleted)") can still be started through its link.
    execve("/proc/self/exe", argv, environ);
    write_stderr(std::string("Tavik: could not start again: ") + std::strerror(errno) + "\n");
}

}  // namespace tavik::shell
