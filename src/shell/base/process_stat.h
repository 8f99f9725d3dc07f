// What /proc tells of other processes: which there are, and each one's
// command name, state and parent.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tavik::shell {

struct ProcessStat {
    std::string command;  // as the kernel keeps it: at most 15 bytes, any of them
    char state = '?';     // 'R', 'S', 'Z', ...
    pid_t parent = 0;
};

// The process's /proc/PID/stat, or nothing once it is gone (or unreadable).
std::optional<ProcessStat> read_process_stat(pid_t pid);

// Every process /proc lists at this moment.
std::vector<pid_t> process_ids();

}  // namespace tavik::shell
