// The web engine's sandbox for web content (bubblewrap namespaces around each
// web process), and the way round it when the machine cannot give it.
//
// The engine does not fail gracefully here: when a process it launches does
// not start (its sandbox cannot be set up, or the process ends before it
// reports back, as after an out-of-memory kill or a crash at start) it ends
// the whole client from inside its process launcher. So a quick probe,
// started with the process and joined when the web context is made, tries
// the sandbox's layout first; and should the engine still fail, its fatal log
// message is caught and the client starts itself again in its own place
// (shell/engine/restart_in_place.h).
//
// The sandbox goes off only when bubblewrap is shown unable to run here: it
// fails by itself twice in a row (the probe), or the engine's D-Bus proxy in
// its sandbox fails by itself at two starts in a row. A program ended from
// outside (SIGKILL from the out-of-memory killer or another process) and a
// bubblewrap that is only slow decide nothing: the sandbox stays on, and a
// probe that ran out of time goes on in the background. Otherwise the copy
// keeps the sandbox and opens on the launch page's retry view; after
// kLostStartLimit such restarts in a row it starts no engine and says why.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/engine/restart_in_place.h"

namespace tavik::shell {

// Where the web engine looks for its tools (fixed paths, not $PATH), and how
// long one probe waits for bubblewrap.
struct SandboxTools {
    std::string bwrap = "/usr/bin/bwrap";
    std::string dbus_proxy = "/usr/bin/xdg-dbus-proxy";
    std::chrono::milliseconds limit{5000};
};

// The runtime folder (XDG_RUNTIME_DIR) must be an absolute path to an existing
// folder this user can create entries in: the engine keeps its D-Bus proxy
// sockets and sandbox records there and binds them into the sandbox.
std::expected<void, std::string> check_runtime_dir(const std::string& path);

// Runs bubblewrap once with the namespaces and the file-system layout the
// engine asks for (runtime folder included) and the D-Bus proxy inside it.
// Blocks for the length of one bubblewrap start, at most tools.limit.
// The error is one line saying why, bubblewrap's own complaint where it gave one.
std::expected<void, std::string> probe_web_sandbox(const std::string& runtime_dir,
                                                   const SandboxTools& tools = {});

// The same probe, and how it ended: bubblewrap or the program inside it ended
// from outside (SIGKILL, SIGTERM and the like, which bubblewrap passes on as
// status 128 + the signal), or it ran out of time. Neither says anything
// about the sandbox.
struct SandboxProbeFailure {
    std::string reason;
    bool ended_from_outside = false;
    bool timed_out = false;
};
std::expected<void, SandboxProbeFailure> probe_sandbox(const std::string& runtime_dir,
                                                       const SandboxTools& tools = {});

// What the probe shows: usable, unusable (bubblewrap failed by itself twice in
// a row; `reason` says why), or nothing either way.
enum class SandboxVerdict { usable, unusable, undecided };
struct SandboxJudgement {
    SandboxVerdict verdict = SandboxVerdict::undecided;
    std::string reason;
    bool timed_out = false;
};
SandboxJudgement judge_sandbox(const std::function<std::expected<void, SandboxProbeFailure>()>& probe);

// How the engine's D-Bus proxy ended, from the engine's fatal message, whose
// status text is GLib's own (in the user's language).
enum class ProxyEnd { not_the_proxy, own_failure, from_outside };
ProxyEnd how_bus_proxy_ended(std::string_view message);

// A direct child of the client as /proc shows it when the engine gives up.
struct EngineChild {
    std::string program;  // file name of the program it runs (inside bubblewrap for a sandboxed one)
    bool alive = true;    // false for one that has ended (a zombie)
};
// Which process ended as it started: the one of the two kinds that is not
// running while the other is.
EngineProcess ended_at_start(const std::vector<EngineChild>& children);

// What the image that the engine gives up on knows, and what it does next.
struct LaunchFailure {
    std::string message;    // the engine's
    RestartMarker current;  // this image's own state
    std::chrono::steady_clock::duration ran{};
    EngineProcess ended = EngineProcess::unknown;
    // Asked only while the sandbox is on and the failure may be its own.
    std::function<SandboxJudgement()> judge;
};
struct RestartPlan {
    std::string line;
    RestartMarker next;
};
RestartPlan plan_restart(const LaunchFailure& failure);

// At the very start of the process, on the main thread, before any other
// thread exists: installs the catcher of the engine's fatal launch error and
// takes the restart marker this copy was started with; without one, starts
// the probe on a thread of its own.
void prepare_web_sandbox();

// On the main thread, just before the web context is made: whether to turn the
// engine's sandbox on. Waits for the probe. When the answer is no because the
// probe failed, it has written the one warning line. From then on the
// engine's fatal launch error restarts the client.
bool use_web_sandbox();

// Before the web context is made: what names the transfers under way when
// the engine's launch fails (called on whichever thread it fails on); the
// restart hands them to the copy, which reports them failed.
void hand_over_downloads(std::function<std::vector<std::string>()> in_flight);

// Whether this copy was started in the place of one whose web process ended
// as it started: its window opens on the retry view.
bool web_process_lost_at_start();

// Why this copy must not start the engine at all: processes of the engine
// ended as they started kLostStartLimit times in a row. None otherwise.
std::optional<std::string> engine_start_given_up();

// The transfers that the restart this copy follows cut off.
std::vector<std::string> downloads_cut_by_restart();

}  // namespace tavik::shell
