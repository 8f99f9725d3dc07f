// Starting the client again in its own place (the same PID and standard
// streams) when the web engine gives up on a process it launches: its
// launcher then ends the whole process, which a copy of the client in its
// place survives. The copy is told why through a sealed memory file that the
// replaced image makes and leaves open across the exec, bound to this very
// process (its PID and start time); no environment variable or argument
// carries it, so no other program starts the client in that state by
// accident. The copy takes up where the replaced image left off: its names on
// the session bus, its helper processes, the downloads it lost.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::shell {

// Which of the engine's processes ended as it started.
enum class EngineProcess {
    unknown,  // neither could be told from the other
    web,
    network,
};

struct RestartMarker {
    // Whether web content may still run in the sandbox.
    bool sandbox = true;
    // How many restarts in a row followed a process of the engine that ended
    // as it started, this one included; 0 when this one did not.
    unsigned lost_starts = 0;
    // How many restarts in a row followed the sandbox's own failure to start
    // (its D-Bus proxy refused), this one included.
    unsigned sandbox_failures = 0;
    // The process that ended as it started, when lost_starts > 0.
    EngineProcess ended = EngineProcess::unknown;
    // The replaced image's unique name on the session bus, or empty.
    std::string bus_name;
    // The names of the transfers that were under way in the replaced image.
    std::vector<std::string> downloads;

    bool operator==(const RestartMarker&) const = default;
};

// A process as the kernel tells it apart from every other, across an exec too.
struct ProcessIdentity {
    pid_t pid = 0;
    unsigned long long start_time = 0;  // clock ticks after boot, /proc/PID/stat

    bool operator==(const ProcessIdentity&) const = default;
};

// This process's identity, or none when /proc cannot tell it.
std::optional<ProcessIdentity> own_identity();

// The marker's text, bound to `owner`; parse gives both back, or none for
// anything that is not exactly such a text.
struct ParsedMarker {
    RestartMarker marker;
    ProcessIdentity owner;
};
std::string format_restart_marker(const RestartMarker& marker, const ProcessIdentity& owner);
std::optional<ParsedMarker> parse_restart_marker(std::string_view text);

// The carrier: a memory file under a name of its own, sealed against any
// change, not closed on exec. Returns its descriptor or -1.
int make_restart_record(std::string_view text);
// Finds every descriptor of this process that is such a memory file, closes
// each, and returns the text of the one that is sealed, this user's and of a
// marker's size. Reads nothing else.
std::optional<std::string> take_restart_record();

// Restarts after a process of the engine ended as it started, at most this
// many in a row: the copy that would be the next shows why instead, with a way
// to try again and a way to quit, and starts no engine.
constexpr unsigned kLostStartLimit = 3;

// The count for a restart after a process ended as it started, given the
// replaced image's count and how long that image ran: a copy that ran a good
// while starts the count again.
unsigned lost_starts_after(unsigned previous, std::chrono::steady_clock::duration ran);

// At the very start of the process, on the main thread, before any other
// thread exists: the marker this copy was started with, its record read and
// closed (the engine's processes must not inherit it). When there is one, the
// replaced image's helper processes are reaped as they end, and this returns
// once the bus has dropped the replaced image's names.
std::optional<RestartMarker> take_restart_marker();

// Writes `line` to standard error and replaces the process image with the
// same executable, `marker` in its record. Returns only when that failed,
// having said so.
void restart_in_place(const std::string& line, const RestartMarker& marker);

}  // namespace tavik::shell
