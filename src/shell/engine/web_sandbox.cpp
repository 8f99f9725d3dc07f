// The web engine's sandbox: whether it can run here, and turning it on.
#include "shell/engine/web_sandbox.h"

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
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "shell/base/gobject_ptr.h"
#include "shell/engine/restart_in_place.h"

namespace tavik::shell {

namespace {

using ProbeResult = std::expected<void, SandboxProbeFailure>;

std::unexpected<SandboxProbeFailure> failure(std::string reason) {
    return std::unexpected(SandboxProbeFailure{std::move(reason), false});
}

// The signals a process gets from outside rather than from its own fault: the
// out-of-memory killer's, a user's or another program's. A crash (SIGSEGV,
// SIGABRT, a seccomp filter's SIGSYS) is bubblewrap failing by itself.
bool sent_from_outside(int signal) {
    return signal == SIGKILL || signal == SIGTERM || signal == SIGINT || signal == SIGHUP ||
           signal == SIGQUIT;
}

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

// Runs argv with no environment, standard input and output on /dev/null, and
// returns what it wrote to standard error, or why it failed.
ProbeResult run_quietly(std::vector<std::string> args) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return failure(std::string("no pipe for bubblewrap: ") + std::strerror(errno));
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
        return failure(args[0] + " could not be started: " + std::strerror(spawn_error));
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
        return failure("bubblewrap did not finish within " + std::to_string(kProbeTimeoutMs / 1000) +
                       " seconds");
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    const bool from_outside = WIFSIGNALED(status) && sent_from_outside(WTERMSIG(status));
    std::string said = first_line(output);
    if (said.empty())
        said = WIFSIGNALED(status) ? "bubblewrap was ended by signal " + std::to_string(WTERMSIG(status))
                                   : "bubblewrap ended with status " + std::to_string(WEXITSTATUS(status));
    return std::unexpected(SandboxProbeFailure{std::move(said), from_outside});
}

// --- the engine's fatal launch error --------------------------------------

// Set once the web context is made: from then on an error without a log
// domain is the engine's launcher giving up.
std::atomic<bool> engine_started{false};
std::atomic<bool> sandbox_on{false};
std::atomic<bool> restarting{false};

// What a restart needs; written on the main thread before engine_started is
// set, read only after.
struct Launch {
    std::string runtime_dir;
    std::string bus_name;
    unsigned lost_starts = 0;
    std::chrono::steady_clock::time_point started;
};
Launch* const launch = new Launch();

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

// The engine's messages about the D-Bus proxy it runs for the sandbox: that
// part of the sandbox the probe cannot try, as it needs the engine's own
// arguments.
bool names_bus_proxy(std::string_view message) {
    return message.find("dbus-proxy") != std::string_view::npos ||
           message.find("dbus proxy") != std::string_view::npos;
}

// The engine cannot go on in this process, so the same executable starts
// again in its place. Its launcher says the same when bubblewrap cannot set
// the sandbox up as when the web process inside ended before it reported
// (out of memory, a crash at start): only when bubblewrap fails the probe
// again is the sandbox given up; otherwise the copy keeps it and opens the
// retry view.
void restart_after_launch_failure(const std::string& message) {
    RestartMarker next{.sandbox = sandbox_on.load(), .lost_starts = 0, .bus_name = launch->bus_name};
    if (next.sandbox) {
        std::string broken;
        if (names_bus_proxy(message)) {
            broken = message;
        } else if (auto probe = probe_sandbox(launch->runtime_dir);
                   !probe && !probe.error().ended_from_outside) {
            broken = probe.error().reason;
        }
        if (!broken.empty()) {
            next.sandbox = false;
            restart_in_place("Tavik: the web content sandbox failed to start (" + one_line(broken) +
                                 "); starting again without it\n",
                             next);
            return;
        }
    }
    next.lost_starts =
        lost_starts_after(launch->lost_starts, std::chrono::steady_clock::now() - launch->started);
    restart_in_place("Tavik: a web process ended as it started (" + one_line(message) +
                         "); starting again with the retry view\n",
                     next);
}

// The engine's launcher reports a process it could not start with an error
// without a log domain, after which GLib ends the process. Everything else
// goes to GLib's own writer.
GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
    if ((level & G_LOG_LEVEL_ERROR) != 0 && engine_started.load() &&
        find_field(fields, count, "GLIB_DOMAIN") == nullptr && !restarting.exchange(true)) {
        restart_after_launch_failure(field_text(find_field(fields, count, "MESSAGE")));
    }
    return g_log_writer_default(level, fields, count, data);
}

struct Startup {
    bool prepared = false;
    std::optional<RestartMarker> marker;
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

std::expected<void, SandboxProbeFailure> probe_sandbox(const std::string& runtime_dir,
                                                       const SandboxTools& tools) {
    if (access(tools.bwrap.c_str(), X_OK) != 0)
        return failure("bubblewrap cannot be run: " + tools.bwrap + ": " + std::strerror(errno));
    if (access(tools.dbus_proxy.c_str(), X_OK) != 0)
        return failure("xdg-dbus-proxy cannot be run: " + tools.dbus_proxy + ": " + std::strerror(errno));
    if (auto usable = check_runtime_dir(runtime_dir); !usable) return failure(usable.error());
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

std::expected<void, std::string> probe_web_sandbox(const std::string& runtime_dir,
                                                   const SandboxTools& tools) {
    if (auto probe = probe_sandbox(runtime_dir, tools); !probe) return std::unexpected(probe.error().reason);
    return {};
}

void prepare_web_sandbox() {
    Startup& state = startup();
    if (state.prepared) return;
    state.prepared = true;
    launch->started = std::chrono::steady_clock::now();
    state.marker = take_restart_marker();
    g_log_set_writer_func(write_log, nullptr, nullptr);
    // Read here, on the main thread: the probe thread touches no environment.
    launch->runtime_dir = g_get_user_runtime_dir();
    // The copy in the place of one that failed has its answer already.
    if (state.marker) return;
    auto promise = std::make_shared<std::promise<ProbeResult>>();
    state.probe = promise->get_future();
    try {
        std::thread([promise, runtime_dir = launch->runtime_dir] {
            promise->set_value(probe_sandbox(runtime_dir));
        }).detach();
    } catch (const std::system_error&) {
        state.probe = {};  // probed when the web context is made instead
    }
}

bool use_web_sandbox() {
    Startup& state = startup();
    prepare_web_sandbox();
    bool sandbox = false;
    if (state.marker) {
        sandbox = state.marker->sandbox;
        launch->lost_starts = state.marker->lost_starts;
    } else {
        const ProbeResult result =
            state.probe.valid() ? state.probe.get() : probe_sandbox(launch->runtime_dir);
        // A bubblewrap ended from outside says nothing about the sandbox: it
        // stays on, and should the engine's launch fail too, the restart
        // decides with a probe of its own.
        if (result || result.error().ended_from_outside) {
            sandbox = true;
        } else {
            std::fprintf(stderr,
                         "Tavik: the web content sandbox is not available on this system (%s); web pages run "
                         "without it\n",
                         one_line(result.error().reason).c_str());
        }
    }
    // The session bus connection exists by now when the client has one (the
    // single-instance guard made it); a restart waits for it to be gone.
    if (auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr))) {
        if (const char* name = g_dbus_connection_get_unique_name(bus.get())) launch->bus_name = name;
    }
    sandbox_on.store(sandbox);
    engine_started.store(true);
    return sandbox;
}

bool web_process_lost_at_start() {
    const Startup& state = startup();
    return state.marker && state.marker->lost_starts > 0;
}

}  // namespace tavik::shell
