// Handing this process over to another program (execv), the way a restart
// does: whatever the process holds then passes to the new program. Its open
// descriptors stay open there, and its children stay its children, which the
// new program knows nothing of and never reaps.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace tavik::shell {

// True for the command line (arguments separated by NULs, as /proc gives it)
// of a web engine helper: an argument that is an absolute path to one of the
// engine's helper programs or to the D-Bus proxy of its sandbox, which covers
// the helper itself and a sandbox process (bwrap) started to run one. The
// engine starts each by its full path; a program opened for the user is none.
bool is_engine_helper(std::string_view command_line);

// Ends the children of this process that `is_helper` picks by command line:
// asks each to end (SIGTERM) and kills it (SIGKILL) when `grace` has passed.
// Returns once each has been reaped, and every child that had already ended
// too: by the code in this process that waits for it (GLib reaps the engine's
// processes from a thread of its own), or else here. Other children are left
// running. Without pidfds (Linux before 5.3) nothing is done.
void end_helper_processes(const std::function<bool(std::string_view command_line)>& is_helper,
                          std::chrono::milliseconds grace);

// Marks every descriptor from 3 up close-on-exec, so the next program starts
// with standard input, output and error only.
void close_descriptors_on_exec();

// Sets every ignored signal back to its default action and unblocks every
// signal in the calling thread. Both survive exec, so a signal this process
// ignores (the engine ignores SIGPIPE) would stay ignored in the next program
// and in all it starts. Last before exec: from here on the other threads see
// the default actions too.
void restore_default_signals();

}  // namespace tavik::shell
