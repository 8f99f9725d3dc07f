#include "shell/base/process_stat.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

using tavik::shell::process_ids;
using tavik::shell::read_process_stat;

// A command name may hold spaces and brackets, even ") Z 1 (" that looks like
// the fields after it: the child's parent and state must still read right.
TEST(ProcessStat, ACommandThatLooksLikeTheFieldsAfterItIsReadWhole) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        prctl(PR_SET_NAME, "a) Z 1 (b", 0, 0, 0);
        pause();
        _exit(0);
    }
    std::optional<tavik::shell::ProcessStat> stat;
    for (int i = 0; i < 500; ++i) {
        stat = read_process_stat(child);
        if (stat && stat->state == 'S') break;  // named by then, and waiting
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto listed = process_ids();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->command, "a) Z 1 (b");
    EXPECT_EQ(stat->state, 'S');
    EXPECT_EQ(stat->parent, getpid());
    EXPECT_NE(std::find(listed.begin(), listed.end(), child), listed.end());
    EXPECT_FALSE(read_process_stat(child)) << "a reaped process has no stat";
}
