// Handing the process over to another program: helpers ended, descriptors and signals reset.
#include "shell/app/process_handover.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/base/process_stat.h"

namespace tavik::shell {

namespace {

using Clock = std::chrono::steady_clock;

// The engine's helper programs, and the D-Bus proxy it runs for its sandbox.
constexpr std::string_view kEngineHelperPrograms[] = {"WebKitNetworkProcess", "WebKitWebProcess",
                                                      "WebKitGPUProcess", "xdg-dbus-proxy"};
// How long a child that has ended is left to the code in this process that
// waits for it, before it is reaped here.
constexpr std::chrono::milliseconds kLeftToItsWaiter{200};
constexpr std::chrono::milliseconds kPollInterval{5};

// Through the system calls: the C library's wrappers are newer than the
// oldest C library the client runs with.
int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
bool send_signal(int pidfd, int signal) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

// A small /proc file whole; empty when it cannot be read.
std::string read_proc_file(const std::string& path) {
    std::string contents;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return contents;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        contents.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return contents;
}

struct Child {
    int pidfd;
    std::optional<Clock::time_point> ended;
    bool killed = false;
};

// The children to end (asked to already) or to see reaped. Each pidfd names
// the process for good; its pid could pass to another process once reaped.
std::optional<std::vector<Child>> children_to_end(
    const std::function<bool(std::string_view command_line)>& is_helper) {
    const pid_t self = ::getpid();
    std::vector<Child> children;
    for (pid_t pid : process_ids()) {
        auto seen = read_process_stat(pid);
        if (!seen || seen->parent != self) continue;
        const int pidfd = open_pidfd(pid);
        if (pidfd < 0) {
            if (errno != ENOSYS) continue;
            for (const Child& child : children)
                ::close(child.pidfd);
            return std::nullopt;
        }
        // Read with the pidfd held: while the signal below still reaches its
        // process, that process was not reaped, so the pid was still its own.
        const auto state = read_process_stat(pid);
        const std::string command_line = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
        const bool ours = state && state->parent == self && send_signal(pidfd, 0);
        const bool ended = ours && state->state == 'Z';
        const bool helper = ours && !ended && is_helper(command_line);
        if (!ended && !helper) {
            ::close(pidfd);
            continue;
        }
        if (helper) send_signal(pidfd, SIGTERM);
        children.push_back(Child{.pidfd = pidfd, .ended = std::nullopt});
    }
    return children;
}

}  // namespace

bool is_engine_helper(std::string_view command_line) {
    for (;;) {
        const std::size_t end = command_line.find('\0');
        const std::string_view argument = command_line.substr(0, end);
        if (argument.starts_with('/')) {
            const std::string_view program = argument.substr(argument.rfind('/') + 1);
            for (std::string_view helper : kEngineHelperPrograms) {
                if (program == helper) return true;
            }
        }
        if (end == std::string_view::npos) return false;
        command_line.remove_prefix(end + 1);
    }
}

void end_helper_processes(const std::function<bool(std::string_view command_line)>& is_helper,
                          std::chrono::milliseconds grace) {
    auto children = children_to_end(is_helper);
    if (!children) return;
    const Clock::time_point start = Clock::now();
    // A process that SIGKILL does not end (stuck in the kernel) is given up.
    const Clock::time_point give_up = start + 2 * grace + kLeftToItsWaiter;
    while (!children->empty() && Clock::now() < give_up) {
        const Clock::time_point now = Clock::now();
        std::erase_if(*children, [&](Child& child) {
            siginfo_t info{};
            bool gone = false;
            if (::waitid(P_PIDFD, child.pidfd, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
                // No longer waitable (ECHILD): its waiter reaped it.
                gone = errno != EINTR;
            } else if (info.si_pid != 0) {
                if (!child.ended) child.ended = now;
                if (now - *child.ended >= kLeftToItsWaiter) {
                    ::waitid(P_PIDFD, child.pidfd, &info, WEXITED | WNOHANG);
                    gone = true;
                }
            } else if (!child.killed && now - start >= grace) {
                child.killed = send_signal(child.pidfd, SIGKILL);
            }
            if (gone) ::close(child.pidfd);
            return gone;
        });
        if (!children->empty()) std::this_thread::sleep_for(kPollInterval);
    }
    for (const Child& child : *children)
        ::close(child.pidfd);
}

void close_descriptors_on_exec() {
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Before Linux 5.11: each open descriptor in turn.
    DIR* open_fds = ::opendir("/proc/self/fd");
    if (open_fds == nullptr) return;
    while (const dirent* entry = ::readdir(open_fds)) {
        const std::string_view name(entry->d_name);
        int fd = -1;
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ptr != name.data() + name.size() ||
            fd < 3 || fd == ::dirfd(open_fds))
            continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(open_fds);
}

void restore_default_signals() {
    // The kernel's own call: the C library refuses to touch the two real-time
    // signals it reserves for itself, yet a parent may have left them ignored
    // (GNU make 4.3 runs its recipes so), and the next program would keep that.
    struct KernelAction {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        std::uint64_t mask;
    };
    constexpr int kKernelSignals = 64;
    for (int signal = 1; signal <= kKernelSignals; ++signal) {
        KernelAction action{};
        if (::syscall(SYS_rt_sigaction, signal, nullptr, &action, sizeof action.mask) == 0 &&
            action.handler == SIG_IGN) {
            const KernelAction default_action{SIG_DFL, 0, nullptr, 0};
            ::syscall(SYS_rt_sigaction, signal, &default_action, nullptr, sizeof action.mask);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace tavik::shell
