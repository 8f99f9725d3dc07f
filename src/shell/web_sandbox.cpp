#include "shell/web_sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "shell/gobject_ptr.h"

extern char** environ;

namespace tavik::shell {

namespace {

using ProbeResult = std::expected<void, std::string>;

// Set in the environment of the client started again after the engine failed
// to launch its sandbox; the only variable the client reads of its own. Its
// value is the replaced image's unique name on the session bus, or "1".
constexpr const char* kNoSandboxMarker = "TAVIK_NO_WEB_SANDBOX";
// How long the new image waits for the bus to drop the replaced one.
constexpr gint64 kBusReleaseWaitUs = 2 * G_USEC_PER_SEC;

// A working bubblewrap finishes in tens of milliseconds; past this the probe
// stops waiting and the client starts without the sandbox.
constexpr int kProbeTimeoutMs = 5000;
// bubblewrap's complaint is one short line; anything longer is cut.
constexpr std::size_t kMaxOutput = 4096;
constexpr std::size_t kMaxReason = 300;

// One printable line of at most kMaxReason bytes: a warning must stay one line
// whatever the engine or bubblewrap wrote.
std::string one_line(std::string_view text) {
    std::string line;
    for (char c : text) {
        const bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        if (control) {
            if (!line.empty() && line.back() != ' ') line += ' ';
        } else {
            line += c;
        }
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    if (line.size() > kMaxReason) line.resize(kMaxReason);
    return line;
}

std::string first_line(std::string_view text) {
    while (!text.empty() && (text.front() == '\n' || text.front() == '\r'))
        text.remove_prefix(1);
    return one_line(text.substr(0, text.find('\n')));
}

void write_stderr(const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Runs argv with no environment, standard input and output on /dev/null, and
// returns what it wrote to standard error, or why it failed.
ProbeResult run_quietly(std::vector<std::string> args) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return std::unexpected(std::string("no pipe for bubblewrap: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    char* no_environment[] = {nullptr};
    pid_t pid = 0;
    const int spawn_error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), no_environment);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (spawn_error != 0) {
        close(pipe_fds[0]);
        return std::unexpected(args[0] + " could not be started: " + std::strerror(spawn_error));
    }

    // The pipe closes when bubblewrap and everything inside it have ended.
    std::string output;
    bool timed_out = false;
    const gint64 deadline = g_get_monotonic_time() + gint64{kProbeTimeoutMs} * 1000;
    for (;;) {
        const gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
        if (left_ms <= 0) {
            timed_out = true;
            break;
        }
        pollfd readable{pipe_fds[0], POLLIN, 0};
        const int ready = poll(&readable, 1, static_cast<int>(left_ms));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            timed_out = ready == 0;
            break;
        }
        char buffer[512];
        const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (output.size() < kMaxOutput) output.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    // --die-with-parent takes the sandbox's own processes along with it.
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out)
        return std::unexpected("bubblewrap did not finish within " + std::to_string(kProbeTimeoutMs / 1000) +
                               " seconds");
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    std::string said = first_line(output);
    if (!said.empty()) return std::unexpected(said);
    if (WIFSIGNALED(status))
        return std::unexpected("bubblewrap was ended by signal " + std::to_string(WTERMSIG(status)));
    return std::unexpected("bubblewrap ended with status " + std::to_string(WEXITSTATUS(status)));
}

// --- the engine's fatal launch error --------------------------------------

std::atomic<bool> sandbox_on{false};
std::atomic<bool> restarting{false};
// Written once before sandbox_on is set, read only after.
std::string* bus_name = new std::string();

const GLogField* find_field(const GLogField* fields, gsize count, const char* key) {
    for (gsize i = 0; i < count; ++i) {
        if (std::strcmp(fields[i].key, key) == 0) return &fields[i];
    }
    return nullptr;
}

std::string field_text(const GLogField* field) {
    if (field == nullptr || field->value == nullptr) return {};
    const char* text = static_cast<const char*>(field->value);
    return field->length < 0 ? std::string(text) : std::string(text, static_cast<std::size_t>(field->length));
}

// The engine cannot go on in this process, so the same executable starts
// again in its place (same PID, same standard streams) with the marker set.
void restart_without_sandbox(const std::string& reason) {
    write_stderr("Tavik: the web content sandbox failed to start (" + one_line(reason) +
                 "); starting again without it\n");
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    self[length > 0 ? length : 0] = '\0';

    const std::string marker = std::string(kNoSandboxMarker) + "=" + (bus_name->empty() ? "1" : *bus_name);
    std::vector<char*> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, marker.c_str(), std::strlen(kNoSandboxMarker) + 1) != 0)
            environment.push_back(*entry);
    }
    environment.push_back(const_cast<char*>(marker.c_str()));
    environment.push_back(nullptr);

    // Only the standard streams go across: the engine's sockets and files
    // belong to the process image that is being replaced.
    close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    char* argv[] = {self, nullptr};
    if (self[0] != '\0') execve(self, argv, environment.data());
    // A replaced executable ("... (deleted)") can still be started through its link.
    execve("/proc/self/exe", argv, environment.data());
    write_stderr(std::string("Tavik: could not start again without the web content sandbox: ") +
                 std::strerror(errno) + "\n");
}

// The engine's launcher reports a sandbox that cannot start with an error
// without a log domain, after which GLib ends the process. Everything else,
// and everything once the sandbox is off, goes to GLib's own writer.
GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
    if ((level & G_LOG_LEVEL_ERROR) != 0 && sandbox_on.load() &&
        find_field(fields, count, "GLIB_DOMAIN") == nullptr && !restarting.exchange(true)) {
        restart_without_sandbox(field_text(find_field(fields, count, "MESSAGE")));
    }
    return g_log_writer_default(level, fields, count, data);
}

// After a restart, the helpers of the replaced image (network process, D-Bus
// proxy) are still this PID's children until they notice and end; reap them.
void reap_leftover_children() {
    const long self = getpid();
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc) return;
    while (const dirent* entry = readdir(proc.get())) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) != 2) continue;
        if (parent == self)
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
        std::unique_ptr<GVariant, decltype(&g_variant_unref)> reply(
            g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "NameHasOwner",
                                        g_variant_new("(s)", unique_name.c_str()), G_VARIANT_TYPE("(b)"),
                                        G_DBUS_CALL_FLAGS_NONE, 500, nullptr, nullptr),
            g_variant_unref);
        if (!reply) return;
        gboolean owned = FALSE;
        g_variant_get(reply.get(), "(b)", &owned);
        if (!owned) return;
        g_usleep(10 * 1000);
    }
}

struct Startup {
    bool prepared = false;
    bool marker = false;
    std::future<ProbeResult> probe;
};

// Lives as long as the process: the probe thread is detached.
Startup& startup() {
    static Startup* const state = new Startup();
    return *state;
}

}  // namespace

std::expected<void, std::string> check_runtime_dir(const std::string& path) {
    if (path.empty() || path.front() != '/')
        return std::unexpected("the runtime folder \"" + one_line(path) + "\" is not an absolute path");
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return std::unexpected("the runtime folder " + one_line(path) +
                               " cannot be used: " + std::strerror(errno));
    if (!S_ISDIR(info.st_mode))
        return std::unexpected("the runtime folder " + one_line(path) + " is not a folder");
    if (access(path.c_str(), W_OK | X_OK) != 0)
        return std::unexpected("the runtime folder " + one_line(path) +
                               " is not writable: " + std::strerror(errno));
    return {};
}

std::expected<void, std::string> probe_web_sandbox(const std::string& runtime_dir,
                                                   const SandboxTools& tools) {
    if (access(tools.bwrap.c_str(), X_OK) != 0)
        return std::unexpected("bubblewrap cannot be run: " + tools.bwrap + ": " + std::strerror(errno));
    if (access(tools.dbus_proxy.c_str(), X_OK) != 0)
        return std::unexpected("xdg-dbus-proxy cannot be run: " + tools.dbus_proxy + ": " +
                               std::strerror(errno));
    if (auto usable = check_runtime_dir(runtime_dir); !usable) return usable;
    // The namespaces and the start of the layout the engine gives its web
    // processes and its D-Bus proxy: a private /proc in a new PID namespace,
    // the runtime folder among the /var symlinks and bound back in, and the
    // proxy running inside. Without privileges bubblewrap adds a user
    // namespace by itself, as it does for the engine.
    return run_quietly({tools.bwrap,      "--unshare-uts",  "--unshare-pid",
                        "--unshare-net",  "--unshare-ipc",  "--die-with-parent",
                        "--dev",          "/dev",           "--proc",
                        "/proc",          "--tmpfs",        "/tmp",
                        "--dir",          runtime_dir,      "--symlink",
                        "../run",         "/var/run",       "--symlink",
                        "../tmp",         "/var/tmp",       "--ro-bind",
                        "/usr",           "/usr",           "--ro-bind-try",
                        "/lib",           "/lib",           "--ro-bind-try",
                        "/lib64",         "/lib64",         "--ro-bind",
                        tools.dbus_proxy, tools.dbus_proxy, "--bind",
                        runtime_dir,      runtime_dir,      "--",
                        tools.dbus_proxy, "--version"});
}

void prepare_web_sandbox() {
    Startup& state = startup();
    if (state.prepared) return;
    state.prepared = true;
    if (const char* marker = g_getenv(kNoSandboxMarker)) {
        // Read once and gone: the engine's processes and anything the client
        // starts later must not inherit it.
        const std::string replaced = marker;
        state.marker = true;
        g_unsetenv(kNoSandboxMarker);
        reap_leftover_children();
        if (g_dbus_is_unique_name(replaced.c_str())) wait_until_gone_from_bus(replaced);
        return;
    }
    g_log_set_writer_func(write_log, nullptr, nullptr);
    // Read here, on the main thread: the probe thread touches no environment.
    std::string runtime_dir = g_get_user_runtime_dir();
    auto promise = std::make_shared<std::promise<ProbeResult>>();
    state.probe = promise->get_future();
    try {
        std::thread([promise, runtime_dir] { promise->set_value(probe_web_sandbox(runtime_dir)); }).detach();
    } catch (const std::system_error&) {
        state.probe = {};  // probed when the web context is made instead
    }
}

bool use_web_sandbox() {
    Startup& state = startup();
    prepare_web_sandbox();
    if (state.marker) return false;
    const ProbeResult result =
        state.probe.valid() ? state.probe.get() : probe_web_sandbox(g_get_user_runtime_dir());
    if (!result) {
        write_stderr("Tavik: the web content sandbox is not available on this system (" +
                     one_line(result.error()) + "); web pages run without it\n");
        return false;
    }
    // The session bus connection exists by now when the client has one (the
    // single-instance guard made it); a restart waits for it to be gone.
    if (auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr))) {
        if (const char* name = g_dbus_connection_get_unique_name(bus.get())) *bus_name = name;
    }
    sandbox_on.store(true);
    return true;
}

}  // namespace tavik::shell
