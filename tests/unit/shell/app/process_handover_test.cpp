#include "shell/app/process_handover.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

using tavik::shell::close_descriptors_on_exec;
using tavik::shell::end_helper_processes;
using tavik::shell::is_engine_helper;
using tavik::shell::restore_default_signals;

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<int> numbers_in(const std::string& folder) {
    std::set<int> numbers;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return numbers;
    while (const dirent* entry = readdir(dir)) {
        int number = 0;
        const std::string_view name(entry->d_name);
        if (std::from_chars(name.data(), name.data() + name.size(), number).ptr == name.data() + name.size())
            numbers.insert(number);
    }
    closedir(dir);
    return numbers;
}

struct ProcessSeen {
    pid_t pid;
    char state;
    std::string command_line;
};

std::vector<ProcessSeen> children_of(pid_t parent) {
    std::vector<ProcessSeen> children;
    for (int pid : numbers_in("/proc")) {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos || name_end + 4 >= stat.size()) continue;
        if (std::stoi(stat.substr(name_end + 4)) != parent) continue;
        children.push_back({pid, stat[name_end + 2], read_file("/proc/" + std::to_string(pid) + "/cmdline")});
    }
    return children;
}

// Waits until the other end of a close-on-exec pipe is gone: that process
// has run exec (or ended).
void wait_for_exec(int (&pipe)[2]) {
    close(pipe[1]);
    char byte;
    while (read(pipe[0], &byte, 1) > 0) {
    }
    close(pipe[0]);
}

// In the forked "client": a child running sleep under the name `name`,
// returning once it runs.
void start_child(const char* name, bool ignores_sigterm) {
    int exec_seen[2];
    if (pipe2(exec_seen, O_CLOEXEC) != 0) _exit(126);
    if (fork() == 0) {
        if (ignores_sigterm) signal(SIGTERM, SIG_IGN);  // kept across exec
        execl("/bin/sleep", name, "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    wait_for_exec(exec_seen);
}

}  // namespace

TEST(ProcessHandover, TheNextProgramStartsWithoutHelpersDescriptorsOrSignalState) {
    int exec_seen[2];
    ASSERT_EQ(pipe2(exec_seen, O_CLOEXEC), 0);
    const pid_t client = fork();
    ASSERT_GE(client, 0);
    if (client == 0) {
        // What a client holds: descriptors without close-on-exec, engine
        // helpers (one deaf to SIGTERM), a child that already ended, and a
        // child that is no helper (a program it opened for the user).
        dup2(open("/dev/null", O_RDONLY), 7);
        dup2(open("/dev/urandom", O_RDONLY), 14);
        // Signals ignored and blocked, as in an engine's process.
        signal(SIGPIPE, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        // And one the C library keeps for itself, left ignored by a parent
        // (GNU make does so): only the kernel's call can set it.
        struct {
            void (*handler)(int);
            unsigned long flags;
            void (*restorer)();
            std::uint64_t mask;
        } ignore{SIG_IGN, 0, nullptr, 0};
        syscall(SYS_rt_sigaction, 32, &ignore, nullptr, sizeof ignore.mask);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR1);
        sigaddset(&blocked, SIGCHLD);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        start_child("/opt/engine/helper", false);
        start_child("/opt/engine/deaf-helper", true);
        start_child("user-program", false);
        const pid_t ended = fork();
        if (ended == 0) _exit(0);
        siginfo_t info;
        waitid(P_PID, ended, &info, WEXITED | WNOWAIT);  // a zombie, not reaped
        end_helper_processes([](std::string_view line) { return line.starts_with("/opt/engine/"); }, 300ms);
        close_descriptors_on_exec();
        restore_default_signals();
        execl("/bin/sleep", "next-program", "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    wait_for_exec(exec_seen);

    EXPECT_EQ(read_file("/proc/" + std::to_string(client) + "/cmdline"),
              "next-program\0"
              "60\0"s);
    // Looked at once the new program sleeps: while the loader and its C
    // library start up it opens files (libraries, locale data) and may hold a
    // signal ignored for a moment.
    const std::string proc = "/proc/" + std::to_string(client);
    std::string status;
    for (int i = 0; i < 500; ++i) {
        status = read_file(proc + "/status");
        if (status.find("\nState:\tS") != std::string::npos) break;
        usleep(10000);
    }
    EXPECT_EQ(numbers_in(proc + "/fd"), (std::set<int>{0, 1, 2}));
    EXPECT_NE(status.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nSigIgn:\t0000000000000000\n"), std::string::npos) << status;
    // Only the user's program is left, running; no helper, no zombie.
    const auto children = children_of(client);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0].command_line,
              "user-program\0"
              "60\0"s);
    EXPECT_NE(children[0].state, 'Z');

    for (const ProcessSeen& child : children)
        kill(child.pid, SIGKILL);
    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
}

TEST(ProcessHandover, EngineHelpersByTheirCommandLine) {
    const std::pair<std::string, bool> cases[] = {
        {"/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitNetworkProcess\0"
         "3\0"
         "41\0"s,
         true},
        {"/usr/libexec/webkit2gtk-4.1/WebKitWebProcess\0"
         "5\0"
         "17\0"s,
         true},
        {"/usr/lib/webkit2gtk-4.1/WebKitGPUProcess\0"s, true},
        // The sandbox started to run a helper.
        {"bwrap\0--args\0"
         "37\0--\0/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess\0"
         "5\0"
         "17\0"s,
         true},
        {"/usr/bin/bwrap\0--args\0"
         "27\0--\0/usr/bin/xdg-dbus-proxy\0--args=23\0"s,
         true},
        {"/usr/lib/webkit2gtk-4.1/WebKitWebProcess"s, true},
        // A sandboxed application the user opened, whatever its arguments.
        {"bwrap\0--args\0"
         "38\0text-editor\0https://example.test/WebKitWebProcess\0"s,
         false},
        {"/usr/bin/text-editor\0https://example.test/\0"s, false},
        {"WebKitWebProcess\0"
         "5\0"s,
         false},
        {"/usr/bin/WebKitWebProcessor\0"s, false},
        {"/usr/bin/xWebKitNetworkProcess\0"s, false},
        {"/usr/lib/WebKitNetworkProcess/\0"s, false},
        {""s, false},
    };
    for (const auto& [line, helper] : cases)
        EXPECT_EQ(is_engine_helper(line), helper) << line;
}
