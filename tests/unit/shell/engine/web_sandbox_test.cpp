/*
 * Tests the engine sandbox helpers: the runtime-folder check, the bubblewrap and D-Bus proxy
 * probe, the verdict over repeated probes, and the restart plan after the web engine fails to
 * start. Most probe tests write small shell scripts into a scratch folder under /tmp and pass
 * their paths as the bwrap and dbus_proxy tools, so the test picks each exit status, signal, delay
 * and argument list. judge_sandbox and LaunchFailure take callables, so a test can count probe
 * runs through a file each script appends to, fix the verdict, or fail if a probe is ever made.
 * Only one test uses the installed tools, and it skips where they are absent or refused.
 */
#include "shell/engine/web_sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "scratch_folder.h"

using namespace std::chrono_literals;
using tavik::shell::check_runtime_dir;
using tavik::shell::ended_at_start;
using tavik::shell::EngineChild;
using tavik::shell::EngineProcess;
using tavik::shell::how_bus_proxy_ended;
using tavik::shell::judge_sandbox;
using tavik::shell::kLostStartLimit;
using tavik::shell::LaunchFailure;
using tavik::shell::plan_restart;
using tavik::shell::probe_sandbox;
using tavik::shell::probe_web_sandbox;
using tavik::shell::ProxyEnd;
using tavik::shell::RestartMarker;
using tavik::shell::SandboxJudgement;
using tavik::shell::SandboxTools;
using tavik::shell::SandboxVerdict;

namespace {

namespace fs = std::filesystem;

// The ofstream temporary is flushed and closed at the end of the first statement, so permissions
// are set on a file that already holds its text.
void write_file(const std::string& path, const std::string& text, fs::perms perms) {
    std::ofstream(path) << text;
    fs::permissions(path, perms);
}

// The owner may read, write and run the file, the group may read and run it, and others get
// nothing, which is enough for this test's user to exec the scripts.
constexpr auto kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;

}  // namespace

// Each path must either pass check_runtime_dir or fail with an error holding its fragment. "No
// such file or directory" and "Not a directory" are the standard strerror texts for ENOENT and
// ENOTDIR, so those cases expect the system's reason to be passed through.
TEST(RuntimeDir, OnlyAnExistingWritableAbsoluteFolderIsUsable) {
    ScratchFolder scratch("/tmp");
    const std::string dir = scratch.path().string();
    ASSERT_FALSE(dir.empty());
    const std::string file = dir + "/file";
    // An ordinary file: as a runtime folder it fails the folder check, and a path below it fails
    // the lookup itself.
    write_file(file, "", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directory(dir + "/sub");

    struct Case {
        std::string path;
        bool usable;
        std::string reason;  // part of the error text
    };
    std::vector<Case> cases = {
        {dir, true, ""},
        {dir + "/sub", true, ""},
        {"", false, "not an absolute path"},
        {"run/user/1000", false, "not an absolute path"},
        {dir + "/missing", false, "No such file or directory"},
        {file, false, "is not a folder"},
        {file + "/below", false, "Not a directory"},
    };
    // Root may write anywhere; the permission case means something only for a user.
    if (geteuid() != 0) {
        fs::create_directory(dir + "/closed");
        // Read and search are kept but write is removed, so only the writability check can reject
        // this folder.
        fs::permissions(dir + "/closed", fs::perms::owner_read | fs::perms::owner_exec);
        cases.push_back({dir + "/closed", false, "is not writable"});
    }
    for (const auto& c : cases) {
        auto result = check_runtime_dir(c.path);
        EXPECT_EQ(result.has_value(), c.usable) << c.path;
        if (!result) {
            EXPECT_NE(result.error().find(c.reason), std::string::npos) << c.path << ": " << result.error();
        }
    }
}

TEST(RuntimeDir, AnOddPathStaysOnOneLineInTheReason) {
    // The reason must hold neither the raw newline nor the escape byte, so the path cannot split
    // the error line or put terminal control codes into it.
    auto result = check_runtime_dir("relative\nsecond line\x1b[31m");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().find('\n'), std::string::npos) << result.error();
    EXPECT_EQ(result.error().find('\x1b'), std::string::npos) << result.error();
}

// Each case must fail before any tool runs. The scripts that would exit 0 make sure a run could
// not have produced these messages. The first case also requires the missing path to be named in
// the error.
TEST(SandboxProbe, MissingOrUnusableToolsAreReportedWithoutRunningAnything) {
    ScratchFolder scratch("/tmp");
    const std::string dir = scratch.path().string();
    ASSERT_FALSE(dir.empty());
    const std::string not_executable = dir + "/not-executable";
    // This script exists but has no execute bits, so the probe can find it and still cannot run
    // it.
    write_file(not_executable, "#!/bin/sh\nexit 0\n", fs::perms::owner_read | fs::perms::owner_write);
    // Would succeed if it were ever run: the probe must not get that far.
    const std::string succeeds = dir + "/succeeds";
    write_file(succeeds, "#!/bin/sh\nexit 0\n", kExecutable);

    struct Case {
        SandboxTools tools;
        std::string runtime_dir;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {{dir + "/no-bwrap", succeeds}, dir, "bubblewrap cannot be run: " + dir + "/no-bwrap"},
        {{not_executable, succeeds}, dir, "bubblewrap cannot be run"},
        {{succeeds, dir + "/no-proxy"}, dir, "xdg-dbus-proxy cannot be run"},
        {{succeeds, not_executable}, dir, "xdg-dbus-proxy cannot be run"},
        {{succeeds, succeeds}, dir + "/missing", "the runtime folder"},
        {{succeeds, succeeds}, "relative", "not an absolute path"},
    };
    for (const auto& c : cases) {
        auto result = probe_web_sandbox(c.runtime_dir, c.tools);
        // ASSERT ends the whole test at the first case that passes, and prints the tools and
        // folder of that case.
        ASSERT_FALSE(result) << c.tools.bwrap << " " << c.tools.dbus_proxy << " " << c.runtime_dir;
        EXPECT_NE(result.error().find(c.reason), std::string::npos) << result.error();
    }
}

// The error text is compared whole. A script that writes to stderr gives its first line verbatim,
// and the second line is dropped. A silent one gives its exit status, and a killed one gives the
// signal number.
TEST(SandboxProbe, ABubblewrapThatRefusesFailsTheProbeWithItsOwnFirstLine) {
    ScratchFolder scratch("/tmp");
    const std::string dir = scratch.path().string();
    ASSERT_FALSE(dir.empty());
    const std::string refuses = dir + "/refuses";
    write_file(refuses,
               "#!/bin/sh\necho 'bwrap: No permissions to creating new namespace' >&2\n"
               "echo 'second line' >&2\nexit 1\n",
               kExecutable);
    const std::string silent = dir + "/silent";
    write_file(silent, "#!/bin/sh\nexit 3\n", kExecutable);
    const std::string killed = dir + "/killed";
    // The shell sends SIGKILL (9) to itself, so the process ends by a signal rather than with an
    // exit status.
    write_file(killed, "#!/bin/sh\nkill -KILL $$\n", kExecutable);
    const std::string succeeds = dir + "/succeeds";
    write_file(succeeds, "#!/bin/sh\nexit 0\n", kExecutable);

    struct Case {
        std::string bwrap;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {refuses, "bwrap: No permissions to creating new namespace"},
        {silent, "bubblewrap ended with status 3"},
        {killed, "bubblewrap was ended by signal 9"},
    };
    for (const auto& c : cases) {
        auto result = probe_web_sandbox(dir, {c.bwrap, succeeds});
        ASSERT_FALSE(result) << c.bwrap;
        EXPECT_EQ(result.error(), c.reason);
    }
    // The same folder and tools with a bubblewrap that agrees: the probe passes.
    EXPECT_TRUE(probe_web_sandbox(dir, {succeeds, succeeds}));
}

// Only a bubblewrap that fails by itself may turn the sandbox off; one that
// another process or the out-of-memory killer ends says nothing about it.
TEST(SandboxProbe, ABubblewrapEndedFromOutsideIsToldFromOneThatFails) {
    ScratchFolder scratch("/tmp");
    const std::string dir = scratch.path().string();
    ASSERT_FALSE(dir.empty());
    const std::string succeeds = dir + "/succeeds";
    write_file(succeeds, "#!/bin/sh\nexit 0\n", kExecutable);
    struct Case {
        std::string script;
        bool from_outside;
    };
    // SIGKILL and SIGTERM count as an end from outside, whether they reach bwrap directly or come
    // back as exit 137 (128 + 9) and 143 (128 + 15). SIGSEGV (exit 139, 128 + 11), SIGSYS, exit
    // 200, and plain failures with or without a message count as bubblewrap's own failure.
    const std::vector<Case> cases = {
        {"kill -KILL $$", true},
        {"kill -TERM $$", true},
        {"kill -SEGV $$", false},
        {"kill -SYS $$", false},
        {"echo 'bwrap: Creating new namespace failed' >&2; exit 1", false},
        {"exit 1", false},
        // The program inside (the D-Bus proxy) ended by a signal: bubblewrap
        // passes that on as 128 + the signal.
        {"exit 137", true},
        {"exit 143", true},
        {"exit 139", false},
        {"exit 200", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own numbered script, so no case runs a file another case wrote.
        const std::string bwrap = dir + "/bwrap-" + std::to_string(n++);
        write_file(bwrap, "#!/bin/sh\n" + c.script + "\n", kExecutable);
        auto result = probe_sandbox(dir, {bwrap, succeeds});
        ASSERT_FALSE(result) << c.script;
        EXPECT_EQ(result.error().ended_from_outside, c.from_outside)
            << c.script << ": " << result.error().reason;
    }
    // A bwrap that cannot be run at all is its own failure, not an end from outside.
    auto missing = probe_sandbox(dir, {dir + "/no-such-bwrap", succeeds});
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().ended_from_outside);
}

TEST(SandboxProbe, TheProbeSeesWhatBubblewrapGetsAsArguments) {
    // A stand-in bubblewrap that records its arguments, to see that the probe
    // asks for every namespace the engine's sandbox uses and binds the
    // runtime folder into the layout.
    ScratchFolder scratch("/tmp");
    const std::string dir = scratch.path().string();
    ASSERT_FALSE(dir.empty());
    const std::string record = dir + "/arguments";
    const std::string bwrap = dir + "/bwrap";
    // The script writes each argument on its own line to the record file and exits 0, so the probe
    // passes and the list is complete.
    write_file(bwrap, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + record + "'\n", kExecutable);
    const std::string proxy = dir + "/proxy";
    write_file(proxy, "#!/bin/sh\nexit 0\n", kExecutable);
    ASSERT_TRUE(probe_web_sandbox(dir, {bwrap, proxy}));

    std::ifstream in(record);
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);)
        args.push_back(line);
    // Returns true when run appears in args as adjacent elements in order. For example, {"--bind",
    // dir, dir} needs all three side by side.
    auto has = [&](std::vector<std::string> run) {
        return std::search(args.begin(), args.end(), run.begin(), run.end()) != args.end();
    };
    for (const char* flag : {"--unshare-uts", "--unshare-pid", "--unshare-net", "--unshare-ipc"})
        EXPECT_TRUE(has({flag})) << flag;
    EXPECT_TRUE(has({"--proc", "/proc"}));
    // The layout makes /var/tmp a link to ../tmp. The real-tools test below relies on that layout
    // when it expects a folder under /var/tmp to be refused.
    EXPECT_TRUE(has({"--symlink", "../tmp", "/var/tmp"}));
    EXPECT_TRUE(has({"--bind", dir, dir}));
    ASSERT_GE(args.size(), 3u);
    // The last three arguments are the separator, the proxy path and --version, so inside the
    // sandbox the probe runs only the proxy's version query.
    EXPECT_EQ(std::vector<std::string>(args.end() - 3, args.end()),
              (std::vector<std::string>{"--", proxy, "--version"}));
}

// The real bubblewrap and D-Bus proxy, where this machine has them and allows
// the namespaces: a runtime folder the engine's layout cannot hold fails the
// probe as it fails the engine; a good one passes.
TEST(SandboxProbe, RealBubblewrapJudgesTheRuntimeFolderLikeTheEngine) {
    // Default-constructed tools hold the installed program paths, and the access checks below test
    // exactly those.
    const SandboxTools tools;
    if (access(tools.bwrap.c_str(), X_OK) != 0 || access(tools.dbus_proxy.c_str(), X_OK) != 0)
        GTEST_SKIP() << "bubblewrap or xdg-dbus-proxy is not installed";
    ScratchFolder good_scratch("/tmp");
    const std::string good = good_scratch.path().string();
    ASSERT_FALSE(good.empty());
    // The test skips unless a folder under /tmp passes, so the failure expected below can come
    // only from placing the folder under /var/tmp.
    if (auto result = probe_web_sandbox(good, tools); !result)
        GTEST_SKIP() << "this machine gives no sandbox: " << result.error();

    ScratchFolder var_tmp_scratch("/var/tmp");
    const std::string under_var_tmp = var_tmp_scratch.path().string();
    ASSERT_FALSE(under_var_tmp.empty());
    auto result = probe_web_sandbox(under_var_tmp, tools);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("/var/tmp"), std::string::npos) << result.error();
}

TEST(SandboxProbe, ABubblewrapThatNeverFinishesIsGivenUpOnAndEnded) {
    ScratchFolder scratch("/tmp");
    const std::string dir = scratch.path().string();
    ASSERT_FALSE(dir.empty());
    const std::string pid_file = dir + "/pid";
    const std::string hangs = dir + "/hangs";
    // The script records its own PID, then execs sleep, which keeps that PID. The recorded number
    // is therefore the process the probe has to end after its default time limit.
    write_file(hangs, "#!/bin/sh\necho $$ > '" + pid_file + "'\nexec sleep 600\n", kExecutable);
    const std::string proxy = dir + "/proxy";
    write_file(proxy, "#!/bin/sh\nexit 0\n", kExecutable);

    auto result = probe_web_sandbox(dir, {hangs, proxy});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("did not finish"), std::string::npos) << result.error();
    // The probe waited for the process it ended: nothing of it is left.
    std::string pid;
    std::ifstream(pid_file) >> pid;
    ASSERT_FALSE(pid.empty());
    // A killed but unreaped process keeps its /proc entry as a zombie, so a missing entry shows
    // that the probe also waited for it.
    EXPECT_FALSE(fs::exists("/proc/" + pid)) << "the stand-in bubblewrap " << pid << " still runs";
}

// The sandbox goes off only when bubblewrap fails by itself twice in a row; a
// kill from outside or a slow start leaves the question open.
TEST(SandboxJudgement, OnlyARepeatedFailureOfBubblewrapsOwnMakesTheSandboxUnusable) {
    // Each script appends a line to its case's runs file and does first_run on the first call and
    // later_runs after that. The expectations are: one success gives usable after 1 run; an own
    // failure followed by success is usable after 2; two own failures are unusable; exit 137 or a
    // kill stops after 1 run as undecided; a run past the time limit is undecided with timed_out
    // set.
    ScratchFolder scratch("/tmp");
    const std::string dir = scratch.path().string();
    ASSERT_FALSE(dir.empty());
    const std::string proxy = dir + "/proxy";
    write_file(proxy, "#!/bin/sh\nexit 0\n", kExecutable);
    struct Case {
        const char* name;
        std::string first_run;  // what the stand-in bubblewrap does the first time
        std::string later_runs;
        SandboxVerdict verdict;
        int runs;
        bool timed_out;
    };
    const std::vector<Case> cases = {
        {"works", "exit 0", "exit 0", SandboxVerdict::usable, 1, false},
        {"fails once", "echo 'bwrap: out of namespaces' >&2; exit 1", "exit 0", SandboxVerdict::usable, 2,
         false},
        {"fails twice", "exit 1", "echo 'bwrap: No permissions to create a new namespace' >&2; exit 1",
         SandboxVerdict::unusable, 2, false},
        {"proxy killed", "exit 137", "exit 1", SandboxVerdict::undecided, 1, false},
        {"killed", "kill -KILL $$", "exit 1", SandboxVerdict::undecided, 1, false},
        {"slow", "sleep 3", "exit 1", SandboxVerdict::undecided, 1, true},
        {"fails, then slow", "exit 1", "sleep 3", SandboxVerdict::undecided, 2, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string runs = dir + "/runs-" + std::to_string(n);
        const std::string bwrap = dir + "/bwrap-" + std::to_string(n++);
        // After the append, wc -l gives 1 only on the first run, which is how the branch tells the
        // first call from later ones.
        write_file(bwrap,
                   "#!/bin/sh\necho run >> '" + runs + "'\nif [ \"$(wc -l < '" + runs +
                       "')\" -eq 1 ]; then " + c.first_run + "; else " + c.later_runs + "; fi\n",
                   kExecutable);
        // The third field is the probe's time limit, and 500ms is well below the scripts' sleep 3.
        const SandboxTools tools{bwrap, proxy, 500ms};
        const SandboxJudgement judged = judge_sandbox([&] { return probe_sandbox(dir, tools); });
        EXPECT_EQ(judged.verdict, c.verdict) << c.name << ": " << judged.reason;
        EXPECT_EQ(judged.timed_out, c.timed_out) << c.name;
        std::ifstream in(runs);
        int lines = 0;
        for (std::string line; std::getline(in, line);)
            ++lines;
        EXPECT_EQ(lines, c.runs) << c.name;
    }
    // bwrap-2's runs file already has lines from the "fails twice" case, so every run now takes
    // later_runs. The reason must be exactly that branch's first stderr line.
    const SandboxJudgement refused = judge_sandbox([&] {
        return probe_sandbox(dir, {dir + "/bwrap-2", proxy});
    });
    EXPECT_EQ(refused.reason, "bwrap: No permissions to create a new namespace");
}

// The engine's words when its D-Bus proxy did not start, with GLib's status
// text for the proxy's bubblewrap.
TEST(EngineFailure, TheProxysEndIsToldFromItsStatus) {
    // how_bus_proxy_ended reads GLib's child-status text after a dbus-proxy prefix. Code 137 or
    // 143 and signal 9 are from outside. Codes 1 and 139, signal 11 and a failed exec are own
    // failures. A message without that prefix is not the proxy, even with code 137.
    const std::vector<std::pair<std::string, ProxyEnd>> cases = {
        {"Failed to fully launch dbus-proxy: Child process exited with code 137", ProxyEnd::from_outside},
        {"Failed to fully launch dbus-proxy: Child process exited with code 143", ProxyEnd::from_outside},
        {"Failed to fully launch dbus-proxy: Child process killed by signal 9", ProxyEnd::from_outside},
        {"Failed to fully launch dbus-proxy: Child process exited with code 1", ProxyEnd::own_failure},
        {"Failed to fully launch dbus-proxy: Child process exited with code 139", ProxyEnd::own_failure},
        {"Failed to fully launch dbus-proxy: Child process killed by signal 11", ProxyEnd::own_failure},
        {"Failed to start dbus proxy: Failed to execute child process \u201c/usr/bin/bwrap\u201d (No such "
         "file or "
         "directory)",
         ProxyEnd::own_failure},
        {"readPIDFromPeer: Unexpected short read from PID socket.", ProxyEnd::not_the_proxy},
        {"Child process exited with code 137", ProxyEnd::not_the_proxy},
    };
    for (const auto& [message, end] : cases) {
        EXPECT_EQ(how_bus_proxy_ended(message), end) << message;
    }
}

// When the engine gives up, the process that ended is the kind not running
// while the other is: one network process serves every web process.
TEST(EngineFailure, TheProcessThatEndedIsTheKindNotRunning) {
    // The second field marks a child as still running. In each case, the kind with no running
    // child while the other kind runs is the one that ended. The proxy alone, or nothing running,
    // gives unknown; when both run, web is chosen.
    const EngineChild network{"WebKitNetworkProcess", true};
    const EngineChild web{"WebKitWebProcess", true};
    const EngineChild proxy{"xdg-dbus-proxy", true};
    const EngineChild ended_web{"WebKitWebProcess", false};
    const EngineChild ended_network{"WebKitNetworkProcess", false};
    const std::vector<std::pair<std::vector<EngineChild>, EngineProcess>> cases = {
        {{network, proxy}, EngineProcess::web},
        {{network, proxy, ended_web}, EngineProcess::web},
        {{network, web}, EngineProcess::web},
        {{proxy, web}, EngineProcess::network},
        {{proxy, web, ended_network}, EngineProcess::network},
        {{proxy}, EngineProcess::unknown},
        {{ended_network, ended_web}, EngineProcess::unknown},
    };
    for (const auto& [children, ended] : cases) {
        EXPECT_EQ(ended_at_start(children), ended) << children.size();
    }
}

TEST(EngineFailure, TheRestartKeepsTheSandboxUnlessBubblewrapIsShownUnableAndStopsAfterAFewLostStarts) {
    const std::string lost_pid = "readPIDFromPeer: Unexpected short read from PID socket.";
    const std::string proxy_killed = "Failed to fully launch dbus-proxy: Child process exited with code 137";
    const std::string proxy_failed = "Failed to fully launch dbus-proxy: Child process exited with code 1";
    // Builds a judge callable that returns a fixed verdict with the reason "bwrap: refused" and no
    // timeout.
    auto judged = [](SandboxVerdict verdict) {
        return [verdict] { return SandboxJudgement{verdict, "bwrap: refused", false}; };
    };
    struct Case {
        const char* name;
        LaunchFailure failure;
        bool sandbox;
        unsigned lost;
        unsigned sandbox_failures;
        EngineProcess ended;
        std::string said;  // part of the line
    };
    // Every case's marker has the bus name ":1.5", and each plan must carry it unchanged into the
    // next marker.
    const RestartMarker on{true, 0, 0, EngineProcess::unknown, ":1.5", {}};
    RestartMarker off = on;
    off.sandbox = false;
    RestartMarker once_failed = on;
    once_failed.sandbox_failures = 1;
    RestartMarker twice_lost = on;
    twice_lost.lost_starts = 2;
    // Expected plans: a proxy killed from outside keeps the sandbox and adds a lost start, even
    // with a judge that says unusable. An own proxy failure first sets sandbox_failures to 1; a
    // second one within 2s turns the sandbox off and clears the count, but after a 10min run the
    // count only returns to 1. A lost PID is judged: unusable turns the sandbox off and clears the
    // counts, and the other verdicts add a lost start. Two lost starts plus one more reach
    // kLostStartLimit.
    const std::vector<Case> cases = {
        {"proxy killed from outside",
         {proxy_killed, on, 2s, EngineProcess::unknown, judged(SandboxVerdict::unusable)},
         true,
         1,
         0,
         EngineProcess::unknown,
         "D-Bus proxy was ended from outside"},
        {"proxy fails once",
         {proxy_failed, on, 2s, EngineProcess::unknown, {}},
         true,
         0,
         1,
         EngineProcess::unknown,
         "try it once more"},
        {"proxy fails twice",
         {proxy_failed, once_failed, 2s, EngineProcess::unknown, {}},
         false,
         0,
         0,
         EngineProcess::unknown,
         "sandbox failed to start twice"},
        {"proxy fails again after a long run",
         {proxy_failed, once_failed, 10min, EngineProcess::unknown, {}},
         true,
         0,
         1,
         EngineProcess::unknown,
         "try it once more"},
        {"web process lost, bubblewrap fine",
         {lost_pid, on, 2s, EngineProcess::web, judged(SandboxVerdict::usable)},
         true,
         1,
         0,
         EngineProcess::web,
         "a web process ended as it started"},
        {"web process lost, bubblewrap undecided",
         {lost_pid, on, 2s, EngineProcess::web, judged(SandboxVerdict::undecided)},
         true,
         1,
         0,
         EngineProcess::web,
         "retry view"},
        {"bubblewrap unusable",
         {lost_pid, on, 2s, EngineProcess::web, judged(SandboxVerdict::unusable)},
         false,
         0,
         0,
         EngineProcess::unknown,
         "sandbox failed to start (bwrap: refused)"},
        {"network process lost",
         {lost_pid, on, 2s, EngineProcess::network, judged(SandboxVerdict::usable)},
         true,
         1,
         0,
         EngineProcess::network,
         "the network process ended as it started"},
        {"neither told apart",
         {lost_pid, on, 2s, EngineProcess::unknown, judged(SandboxVerdict::usable)},
         true,
         1,
         0,
         EngineProcess::unknown,
         "a process of the web engine ended"},
        {"without the sandbox nothing is probed",
         {proxy_failed, off, 2s, EngineProcess::web,
          [] {
              // Fails the test if the judge is called while the sandbox is off, and returns an
              // empty judgement so plan_restart can still finish.
              ADD_FAILURE() << "probed without the sandbox";
              return SandboxJudgement{};
          }},
         false,
         1,
         0,
         EngineProcess::web,
         "a web process ended as it started"},
        {"third lost start in a row",
         {lost_pid, twice_lost, 2s, EngineProcess::web, judged(SandboxVerdict::usable)},
         true,
         kLostStartLimit,
         0,
         EngineProcess::web,
         "without the web engine"},
    };
    for (const Case& c : cases) {
        // plan.next is the marker for the next start, and plan.line is the message to print.
        const auto plan = tavik::shell::plan_restart(c.failure);
        EXPECT_EQ(plan.next.sandbox, c.sandbox) << c.name;
        EXPECT_EQ(plan.next.lost_starts, c.lost) << c.name;
        EXPECT_EQ(plan.next.sandbox_failures, c.sandbox_failures) << c.name;
        EXPECT_EQ(plan.next.ended, c.ended) << c.name;
        EXPECT_EQ(plan.next.bus_name, ":1.5") << c.name;
        EXPECT_NE(plan.line.find(c.said), std::string::npos) << c.name << ": " << plan.line;
        // The line must begin with the fixed prefix and end with its only newline, so it prints as
        // exactly one line.
        EXPECT_TRUE(plan.line.starts_with("Tavik: ") && plan.line.ends_with("\n") &&
                    plan.line.find('\n') == plan.line.size() - 1)
            << c.name << ": one line: " << plan.line;
    }
}
