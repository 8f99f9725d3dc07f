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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "shell/base/gobject_ptr.h"
#include "shell/base/process_stat.h"
#include "shell/engine/restart_in_place.h"

namespace tavik::shell {

namespace {

using ProbeResult = std::expected<void, SandboxProbeFailure>;

std::unexpected<SandboxProbeFailure> failure(std::string reason) {
    return std::unexpected(SandboxProbeFailure{std::move(reason), false, false});
}

// The signals a process gets from outside rather than from its own fault: the
// out-of-memory killer's, a user's or another program's. A crash (SIGSEGV,
// SIGABRT, a seccomp filter's SIGSYS) is bubblewrap failing by itself.
bool sent_from_outside(int signal) {
    return signal == SIGKILL || signal == SIGTERM || signal == SIGINT || signal == SIGHUP ||
           signal == SIGQUIT;
}

// The status bubblewrap passes on for the program inside it that a signal
// ended: 128 + the signal, as a shell does.
bool status_from_outside(int status) {
    return status > 128 && status <= 128 + 64 && sent_from_outside(status - 128);
}

// A probe that ran out of time, or whose program was ended from outside,
// tries again in the background with this much time.
constexpr std::chrono::seconds kBackgroundLimit{60};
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
ProbeResult run_quietly(std::vector<std::string> args, std::chrono::milliseconds limit) {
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
    const gint64 deadline = g_get_monotonic_time() + gint64{limit.count()} * 1000;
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
    if (timed_out) {
        const auto tenths = limit.count() / 100;
        return std::unexpected(
            SandboxProbeFailure{"bubblewrap did not finish within " + std::to_string(tenths / 10) +
                                    (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") + " seconds",
                                false, true});
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    const bool from_outside = (WIFSIGNALED(status) && sent_from_outside(WTERMSIG(status))) ||
                              (WIFEXITED(status) && status_from_outside(WEXITSTATUS(status)));
    std::string said = first_line(output);
    if (said.empty())
        said = WIFSIGNALED(status) ? "bubblewrap was ended by signal " + std::to_string(WTERMSIG(status))
                                   : "bubblewrap ended with status " + std::to_string(WEXITSTATUS(status));
    return std::unexpected(SandboxProbeFailure{std::move(said), from_outside, false});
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
    RestartMarker state;  // this image's own: lost starts, sandbox failures, bus name
    std::chrono::steady_clock::time_point started;
    std::function<std::vector<std::string>()> downloads;
};
Launch* const launch = new Launch();

// What the probe that went on in the background found, once it is done.
struct Background {
    std::mutex mutex;
    std::optional<SandboxJudgement> judgement;
};
Background* const background = new Background();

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

// The number in `message` where `format` (one "%ld") has it, as GLib wrote it.
std::optional<long> number_in(std::string_view message, std::string_view format) {
    const auto mark = format.find("%ld");
    if (mark == std::string_view::npos) return std::nullopt;
    const std::string_view before = format.substr(0, mark), after = format.substr(mark + 3);
    for (auto at = message.find(before); at != std::string_view::npos; at = message.find(before, at + 1)) {
        std::string_view rest = message.substr(at + before.size());
        long value = 0;
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        if (error == std::errc() && std::string_view(end, rest.data() + rest.size()).starts_with(after))
            return value;
    }
    return std::nullopt;
}

// GLib's own words for a child's end, in the language it wrote them in and in English.
std::optional<long> status_in(std::string_view message, const char* english) {
    if (auto value = number_in(message, g_dgettext("glib20", english))) return value;
    return number_in(message, english);
}

// The program a direct child runs: bubblewrap's is the one after "--".
std::string child_program(pid_t pid) {
    gchar* contents = nullptr;
    gsize length = 0;
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return {};
    GFreePtr<gchar> owned(contents);
    std::vector<std::string_view> args;
    for (std::string_view rest(contents, length); !rest.empty();) {
        const auto end = std::min(rest.find('\0'), rest.size());
        args.push_back(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    if (args.empty()) return {};
    auto base = [](std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); };
    if (base(args.front()) == "bwrap") {
        const auto separator = std::ranges::find(args, "--");
        return separator != args.end() && separator + 1 != args.end() ? base(*(separator + 1))
                                                                      : std::string();
    }
    return base(args.front());
}

std::vector<EngineChild> engine_children() {
    std::vector<EngineChild> children;
    const pid_t self = getpid();
    for (pid_t pid : process_ids()) {
        if (auto stat = read_process_stat(pid); stat && stat->parent == self)
            children.push_back({child_program(pid), stat->state != 'Z' && stat->state != 'X'});
    }
    return children;
}

SandboxJudgement judge_now() {
    {
        std::lock_guard lock(background->mutex);
        if (background->judgement && background->judgement->verdict == SandboxVerdict::unusable)
            return *background->judgement;
    }
    return judge_sandbox([] { return probe_sandbox(launch->runtime_dir); });
}

// The engine cannot go on in this process, so the same executable starts
// again in its place, handing on the transfers it cuts.
void restart_after_launch_failure(const std::string& message) {
    LaunchFailure failure{message, launch->state, std::chrono::steady_clock::now() - launch->started,
                          ended_at_start(engine_children()), judge_now};
    failure.current.sandbox = sandbox_on.load();
    RestartPlan plan = plan_restart(failure);
    if (launch->downloads) plan.next.downloads = launch->downloads();
    restart_in_place(plan.line, plan.next);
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
    std::future<SandboxJudgement> probe;
};

// Lives as long as the process: the probe thread is detached.
Startup& startup() {
    static Startup* const state = new Startup();
    return *state;
}

const char* process_words(EngineProcess process) {
    switch (process) {
        case EngineProcess::web:
            return "a web process";
        case EngineProcess::network:
            return "the network process";
        case EngineProcess::unknown:
            break;
    }
    return "a process of the web engine";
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
                        tools.dbus_proxy, "--version"},
                       tools.limit);
}

std::expected<void, std::string> probe_web_sandbox(const std::string& runtime_dir,
                                                   const SandboxTools& tools) {
    if (auto probe = probe_sandbox(runtime_dir, tools); !probe) return std::unexpected(probe.error().reason);
    return {};
}

SandboxJudgement judge_sandbox(const std::function<std::expected<void, SandboxProbeFailure>()>& probe) {
    // Once more after a failure of bubblewrap's own: one failure may be
    // the moment's (a limit on processes or namespaces that is reached).
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto result = probe();
        if (result) return {SandboxVerdict::usable, {}, false};
        if (result.error().ended_from_outside || result.error().timed_out)
            return {SandboxVerdict::undecided, result.error().reason, result.error().timed_out};
        if (attempt == 1) return {SandboxVerdict::unusable, result.error().reason, false};
    }
    return {};
}

ProxyEnd how_bus_proxy_ended(std::string_view message) {
    if (!names_bus_proxy(message)) return ProxyEnd::not_the_proxy;
    if (auto code = status_in(message, "Child process exited with code %ld"))
        return status_from_outside(static_cast<int>(*code)) ? ProxyEnd::from_outside : ProxyEnd::own_failure;
    if (auto signal = status_in(message, "Child process killed by signal %ld"))
        return sent_from_outside(static_cast<int>(*signal)) ? ProxyEnd::from_outside : ProxyEnd::own_failure;
    // It could not be started at all, or refused by itself.
    return ProxyEnd::own_failure;
}

EngineProcess ended_at_start(const std::vector<EngineChild>& children) {
    auto running = [&](std::string_view program) {
        return std::ranges::any_of(
            children, [&](const EngineChild& child) { return child.alive && child.program == program; });
    };
    // One network process serves every web process: running, it is not what ended.
    if (running("WebKitNetworkProcess")) return EngineProcess::web;
    if (running("WebKitWebProcess")) return EngineProcess::network;
    return EngineProcess::unknown;
}

RestartPlan plan_restart(const LaunchFailure& failure) {
    const RestartMarker& current = failure.current;
    RestartPlan plan;
    plan.next.sandbox = current.sandbox;
    plan.next.bus_name = current.bus_name;
    const std::string said = one_line(failure.message);
    const ProxyEnd proxy = current.sandbox ? how_bus_proxy_ended(failure.message) : ProxyEnd::not_the_proxy;
    if (proxy == ProxyEnd::own_failure) {
        // Only the engine's own start can try its proxy again.
        const unsigned failures = lost_starts_after(current.sandbox_failures, failure.ran);
        if (failures < 2) {
            plan.next.sandbox_failures = failures;
            plan.line = "Tavik: the web content sandbox's D-Bus proxy failed to start (" + said +
                        "); starting again to try it once more\n";
        } else {
            plan.next.sandbox = false;
            plan.line = "Tavik: the web content sandbox failed to start twice (" + said +
                        "); starting again without it\n";
        }
        return plan;
    }
    if (current.sandbox && proxy == ProxyEnd::not_the_proxy && failure.judge) {
        // The launcher says the same when bubblewrap cannot set the sandbox up
        // as when the process inside ended before it reported (out of memory,
        // a crash at start): the probe tells them apart.
        if (const SandboxJudgement judged = failure.judge(); judged.verdict == SandboxVerdict::unusable) {
            plan.next.sandbox = false;
            plan.line = "Tavik: the web content sandbox failed to start (" + one_line(judged.reason) +
                        "); starting again without it\n";
            return plan;
        }
    }
    plan.next.lost_starts = lost_starts_after(current.lost_starts, failure.ran);
    plan.next.ended = proxy == ProxyEnd::from_outside ? EngineProcess::unknown : failure.ended;
    const std::string what =
        proxy == ProxyEnd::from_outside
            ? "the web content sandbox's D-Bus proxy was ended from outside as it started"
            : std::string(process_words(plan.next.ended)) + " ended as it started";
    plan.line =
        "Tavik: " + what + " (" + said + "); " +
        (plan.next.lost_starts < kLostStartLimit ? "starting again with the retry view\n"
                                                 : "starting again without the web engine, to say why\n");
    return plan;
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
    auto promise = std::make_shared<std::promise<SandboxJudgement>>();
    state.probe = promise->get_future();
    try {
        std::thread([promise, runtime_dir = launch->runtime_dir] {
            SandboxJudgement judged = judge_sandbox([&] { return probe_sandbox(runtime_dir); });
            const bool again = judged.verdict == SandboxVerdict::undecided;
            promise->set_value(std::move(judged));
            if (!again) return;
            // Nothing decided: the sandbox is on, and a launch of the engine's
            // that fails later finds this answer rather than waiting for one.
            SandboxTools patient;
            patient.limit = kBackgroundLimit;
            SandboxJudgement later = judge_sandbox([&] { return probe_sandbox(runtime_dir, patient); });
            std::lock_guard lock(background->mutex);
            background->judgement = std::move(later);
        }).detach();
    } catch (const std::system_error&) {
        state.probe = {};  // probed when the web context is made instead
    }
}

bool use_web_sandbox() {
    Startup& state = startup();
    prepare_web_sandbox();
    bool sandbox = true;
    if (state.marker) {
        sandbox = state.marker->sandbox;
        launch->state.lost_starts = state.marker->lost_starts;
        launch->state.sandbox_failures = state.marker->sandbox_failures;
    } else {
        const SandboxJudgement judged =
            state.probe.valid() ? state.probe.get()
                                : judge_sandbox([] { return probe_sandbox(launch->runtime_dir); });
        // Only a bubblewrap shown unable to run turns it off; one ended from
        // outside or only slow leaves it on, and should the engine's launch
        // fail too, the restart decides.
        if (judged.verdict == SandboxVerdict::unusable) {
            sandbox = false;
            std::fprintf(stderr,
                         "Tavik: the web content sandbox is not available on this system (%s); web pages run "
                         "without it\n",
                         one_line(judged.reason).c_str());
        }
    }
    // The session bus connection exists by now when the client has one (the
    // single-instance guard made it); a restart waits for it to be gone.
    if (auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr))) {
        if (const char* name = g_dbus_connection_get_unique_name(bus.get())) launch->state.bus_name = name;
    }
    sandbox_on.store(sandbox);
    engine_started.store(true);
    return sandbox;
}

void hand_over_downloads(std::function<std::vector<std::string>()> in_flight) {
    launch->downloads = std::move(in_flight);
}

bool web_process_lost_at_start() {
    const Startup& state = startup();
    return state.marker && state.marker->lost_starts > 0;
}

std::optional<std::string> engine_start_given_up() {
    const Startup& state = startup();
    if (!state.marker || state.marker->lost_starts < kLostStartLimit) return std::nullopt;
    const char* which = state.marker->ended == EngineProcess::web       ? "The web engine's web process"
                        : state.marker->ended == EngineProcess::network ? "The web engine's network process"
                                                                        : "A process of the web engine";
    return std::string(which) + " ended each time it started, " + std::to_string(state.marker->lost_starts) +
           " times in a row.";
}

std::vector<std::string> downloads_cut_by_restart() {
    const Startup& state = startup();
    return state.marker ? state.marker->downloads : std::vector<std::string>{};
}

}  // namespace tavik::shell
