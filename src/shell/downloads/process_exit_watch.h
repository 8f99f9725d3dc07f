// Watching a helper process of ours for its end. The engine's network process
// carries every transfer; when it dies the engine says nothing about them, so
// the downloads watch it themselves.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/base/unique_fd.h"

namespace tavik::shell {

// Calls a function on the main loop once the process it watches has ended.
// Main thread; destroying it stops the watch.
class ProcessExitWatch {
public:
    // Watches the running child of this process whose command name (as
    // /proc shows it: the program's file name cut to 15 bytes) is `command`.
    static std::expected<std::unique_ptr<ProcessExitWatch>, std::string> watch_child(
        std::string_view command, std::function<void()> on_exit);

    ~ProcessExitWatch();
    ProcessExitWatch(const ProcessExitWatch&) = delete;
    ProcessExitWatch& operator=(const ProcessExitWatch&) = delete;

    pid_t pid() const { return pid_; }
    // True once the process has ended, before the main loop has made the call.
    bool ended() const;

private:
    ProcessExitWatch(pid_t pid, UniqueFd pidfd, std::function<void()> on_exit);

    pid_t pid_;
    UniqueFd pidfd_;
    std::function<void()> on_exit_;
    unsigned source_ = 0;
};

}  // namespace tavik::shell
