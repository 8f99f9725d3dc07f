// The web engine's sandbox for web content (bubblewrap namespaces around each
// web process), and the way round it when the machine cannot give it.
//
// The engine does not fail gracefully here: when its sandbox cannot start it
// ends the whole process from inside its process launcher. So a quick probe,
// started with the process and joined when the web context is made, tries
// the same layout first; and should the engine still fail, its fatal log
// message is caught and the client starts itself again without the sandbox.
// Either way the user gets a working window and one line on standard error.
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

// At the very start of the process, on the main thread, before any other
// thread exists: reads (and clears) the client's own "started again without
// the sandbox" marker; otherwise installs the catcher of the engine's fatal
// launch error and starts the probe on a thread of its own.
void prepare_web_sandbox();

// On the main thread, just before the web context is made: whether to turn the
// engine's sandbox on. Waits for the probe. When the answer is no because the
// probe failed, it has written the one warning line. When it is yes, the
// engine's fatal launch error from then on restarts the client without it.
bool use_web_sandbox();

}  // namespace tavik::shell
