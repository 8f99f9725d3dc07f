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
// (shell/restart_in_place.h): without the sandbox when the sandbox is what
// failed (bubblewrap fails the probe by itself now, or the engine names the
// sandbox's D-Bus proxy), otherwise with it, on the launch page's retry view. Either way the
// user gets a working window and one line on standard error.
#pragma once

#include <expected>
#include <string>

namespace tavik::shell {

// Where the web engine looks for its tools (fixed paths, not $PATH).
struct SandboxTools {
    std::string bwrap = "/usr/bin/bwrap";
    std::string dbus_proxy = "/usr/bin/xdg-dbus-proxy";
};

// The runtime folder (XDG_RUNTIME_DIR) must be an absolute path to an existing
// folder this user can create entries in: the engine keeps its D-Bus proxy
// sockets and sandbox records there and binds them into the sandbox.
std::expected<void, std::string> check_runtime_dir(const std::string& path);

// Runs bubblewrap once with the namespaces and the file-system layout the
// engine asks for (runtime folder included) and the D-Bus proxy inside it.
// Blocks for the length of one bubblewrap start, at most a few seconds.
// The error is one line saying why, bubblewrap's own complaint where it gave one.
std::expected<void, std::string> probe_web_sandbox(const std::string& runtime_dir,
                                                   const SandboxTools& tools = {});

// The same probe, and whether bubblewrap was ended from outside (SIGKILL,
// SIGTERM and the like: the out-of-memory killer, another process). Such an
// end says nothing about the sandbox, which is turned off only when bubblewrap
// fails by itself: it refuses, crashes or cannot be run.
struct SandboxProbeFailure {
    std::string reason;
    bool ended_from_outside = false;
};
std::expected<void, SandboxProbeFailure> probe_sandbox(const std::string& runtime_dir,
                                                       const SandboxTools& tools = {});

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

// Whether this copy was started in the place of one whose web process ended
// as it started: its window opens on the retry view.
bool web_process_lost_at_start();

}  // namespace tavik::shell
