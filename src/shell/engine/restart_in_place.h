// Starting the client again in its own place (the same PID and standard
// streams) when the web engine gives up on a process it launches: its
// launcher then ends the whole process, which a copy of the client in its
// place survives. The copy is told why through one environment variable,
// the only one the client reads of its own, and takes up where the replaced
// image left off: its names on the session bus, its helper processes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::shell {

struct RestartMarker {
    // Whether web content may still run in the sandbox.
    bool sandbox = true;
    // How many restarts in a row followed a web process that ended as it
    // started, this one included; 0 when this one did not.
    unsigned lost_starts = 0;
    // The replaced image's unique name on the session bus, or empty.
    std::string bus_name;

    bool operator==(const RestartMarker&) const = default;
};

// "sandbox=on lost=2 bus=:1.42"; none for anything else.
std::string format_restart_marker(const RestartMarker& marker);
std::optional<RestartMarker> parse_restart_marker(std::string_view text);

// The count for a restart after a web process ended as it started, given the
// replaced image's count and how long that image ran: a copy that ran a good
// while starts the count again.
unsigned lost_starts_after(unsigned previous, std::chrono::steady_clock::duration ran);

// How long the replaced image waits before the restart with this count: none
// at first, then longer each time, so that web processes that can never start
// do not keep the machine busy restarting the client.
std::chrono::seconds restart_delay(unsigned lost_starts);

// At the very start of the process, on the main thread, before any other
// thread exists: the marker this copy was started with, read and removed from
// the environment (the engine's processes must not inherit it). When there is
// one, the replaced image's helper processes are reaped as they end, and this
// returns once the bus has dropped the replaced image's names.
std::optional<RestartMarker> take_restart_marker();

// Writes `line` to standard error, waits restart_delay(marker.lost_starts)
// and replaces the process image with the same executable, `marker` in its
// environment. Returns only when that failed, having said so.
void restart_in_place(const std::string& line, const RestartMarker& marker);

}  // namespace tavik::shell
