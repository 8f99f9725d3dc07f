#include "shell/downloads/process_exit_watch.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>

using tavik::shell::ProcessExitWatch;

extern char** environ;

namespace {

// A child of this process ("cat", reading a pipe) that ends when the pipe's
// writing end is closed.
class Child {
public:
    Child() {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        char program[] = "cat";
        char* argv[] = {program, nullptr};
        EXPECT_EQ(posix_spawnp(&pid_, "cat", &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[0]);
        input_ = fds[1];
    }
    ~Child() {
        end();
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    void end() {
        if (input_ >= 0) close(input_);
        input_ = -1;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

// Runs the main loop until `done` or a generous time has passed.
bool run_until(const bool& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(10000);
    }
    return done;
}

TEST(ProcessExitWatch, TellsOnceWhenTheChildEnds) {
    Child child;
    int calls = 0;
    bool ended = false;
    auto watch = ProcessExitWatch::watch_child("cat", [&] {
        ++calls;
        ended = true;
    });
    ASSERT_TRUE(watch) << watch.error();
    EXPECT_EQ((*watch)->pid(), child.pid());
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(calls, 0) << "the child still runs";

    EXPECT_FALSE((*watch)->ended());

    child.end();
    // Ended but not reaped: the watch knows before its call has run, and a
    // new watch does not take the dead child for a running one.
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT), 0);
    EXPECT_TRUE((*watch)->ended());
    EXPECT_FALSE(ProcessExitWatch::watch_child("cat", [] {}));
    ASSERT_TRUE(run_until(ended));
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(calls, 1);
}

TEST(ProcessExitWatch, MayBeDestroyedFromItsOwnCallOrBefore) {
    Child first;
    std::unique_ptr<ProcessExitWatch> watch;
    bool ended = false;
    auto made = ProcessExitWatch::watch_child("cat", [&] {
        watch.reset();
        ended = true;
    });
    ASSERT_TRUE(made) << made.error();
    watch = std::move(*made);
    first.end();
    ASSERT_TRUE(run_until(ended));

    Child second;
    bool called = false;
    auto stopped = ProcessExitWatch::watch_child("cat", [&] { called = true; });
    ASSERT_TRUE(stopped) << stopped.error();
    stopped->reset();
    second.end();
    waitpid(second.pid(), nullptr, 0);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE(called);
}

TEST(ProcessExitWatch, OnlyChildrenOfThisProcessAreWatched) {
    // No child of this process runs either now.
    EXPECT_FALSE(ProcessExitWatch::watch_child("no-such-command", [] {}));
    EXPECT_FALSE(ProcessExitWatch::watch_child("cat", [] {}));
}

}  // namespace
