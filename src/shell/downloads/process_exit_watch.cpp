// Watching a helper process for its end through a pidfd.
#include "shell/downloads/process_exit_watch.h"

#include <glib-unix.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "shell/base/process_stat.h"

namespace tavik::shell {

namespace {

// A child that has ended but is not reaped yet still shows: it is not the
// one that carries the work now.
bool is_live_child(pid_t pid, std::string_view command) {
    const auto stat = read_process_stat(pid);
    return stat && stat->parent == getpid() && stat->command == command && stat->state != 'Z' &&
           stat->state != 'X';
}

std::optional<pid_t> find_child(std::string_view command) {
    for (pid_t pid : process_ids()) {
        if (is_live_child(pid, command)) return pid;
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::unique_ptr<ProcessExitWatch>, std::string> ProcessExitWatch::watch_child(
    std::string_view command, std::function<void()> on_exit) {
    const auto pid = find_child(command);
    if (!pid) return std::unexpected("no " + std::string(command) + " process");
    UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, *pid, 0)));
    if (!pidfd) return std::unexpected(std::string("cannot watch a process: ") + std::strerror(errno));
    // The id may have gone to another process between the look and the open.
    if (!is_live_child(*pid, command)) return std::unexpected("no " + std::string(command) + " process");
    return std::unique_ptr<ProcessExitWatch>(
        new ProcessExitWatch(*pid, std::move(pidfd), std::move(on_exit)));
}

ProcessExitWatch::ProcessExitWatch(pid_t pid, UniqueFd pidfd, std::function<void()> on_exit)
    : pid_(pid), pidfd_(std::move(pidfd)), on_exit_(std::move(on_exit)) {
    // A process descriptor reads as ready once the process has ended.
    source_ = g_unix_fd_add(
        pidfd_.get(), G_IO_IN,
        [](gint, GIOCondition, gpointer data) -> gboolean {
            auto* self = static_cast<ProcessExitWatch*>(data);
            self->source_ = 0;
            // The call may destroy the watch.
            auto on_exit = std::move(self->on_exit_);
            if (on_exit) on_exit();
            return G_SOURCE_REMOVE;
        },
        this);
}

bool ProcessExitWatch::ended() const {
    pollfd ready{pidfd_.get(), POLLIN, 0};
    return poll(&ready, 1, 0) == 1;
}

ProcessExitWatch::~ProcessExitWatch() {
    if (source_ != 0) g_source_remove(source_);
}

}  // namespace tavik::shell
