// What /proc tells of other processes.
#include "shell/base/process_stat.h"

#include <dirent.h>

#include <charconv>
#include <fstream>
#include <memory>
#include <string_view>

namespace tavik::shell {

// Reads the first line of /proc/PID/stat; nullopt when the process is gone, the file is unreadable
// or the line does not parse.
std::optional<ProcessStat> read_process_stat(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line)) return std::nullopt;
    // "PID (COMMAND) STATE PPID ...": the command may hold spaces and brackets,
    // so it ends at the last ')'.
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    // The state sits two characters after ')' and the parent's pid starts four after it: in "12 (a
    // b) S 1 ...", ')' is at 7, 'S' at 9 and "1" at 11.
    if (open == std::string::npos || close == std::string::npos || close < open || close + 4 >= line.size())
        return std::nullopt;
    ProcessStat stat;
    stat.command = line.substr(open + 1, close - open - 1);
    stat.state = line[close + 2];
    const char* first = line.data() + close + 4;
    // from_chars stops at the space after the parent's pid, so only that field is read.
    if (std::from_chars(first, line.data() + line.size(), stat.parent).ec != std::errc()) return std::nullopt;
    return stat;
}

std::vector<pid_t> process_ids() {
    std::vector<pid_t> ids;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return ids;
    while (const dirent* entry = ::readdir(proc.get())) {
        const std::string_view name(entry->d_name);
        pid_t pid = 0;
        // Only names made wholly of digits and above zero count, so "self" and other entries are
        // skipped.
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr == name.data() + name.size() &&
            pid > 0)
            ids.push_back(pid);
    }
    return ids;
}

}  // namespace tavik::shell
