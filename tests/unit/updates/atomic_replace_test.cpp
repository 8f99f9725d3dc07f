#include "updates/atomic_replace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <string>

#include "scratch_folder.h"

using tavik::updates::replace_file_atomically;

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::span<const std::uint8_t> bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class AtomicReplace : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.empty());
        target_ = dir_ / "Tavik.AppImage";
        std::ofstream(target_, std::ios::binary) << old_;
        fs::permissions(target_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    // Some tests leave the folder read-only; the scratch folder's removal needs it writable.
    void TearDown() override { fs::permissions(dir_, fs::perms::owner_all); }
    // Only the target is left in the folder: no temporary file stays behind.
    void expect_only_target() {
        int entries = 0;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            ++entries;
            EXPECT_EQ(entry.path(), target_);
        }
        EXPECT_EQ(entries, 1);
    }
    // Runs `work` in a child process (for limits and identities this process
    // must not take on) and returns its exit status.
    static int in_child(const std::function<int()>& work) {
        pid_t child = fork();
        if (child == 0) _exit(work());
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }

    const std::string old_ = "old AppImage " + std::string(1000, 'o');
    ScratchFolder scratch_{"/tmp"};
    const fs::path& dir_ = scratch_.path();
    fs::path target_;
};

}  // namespace

TEST_F(AtomicReplace, ReplacesContentsAndKeepsTheMode) {
    const std::string fresh = "new AppImage " + std::string(200000, 'n');
    auto replaced = replace_file_atomically(target_, bytes(fresh));
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(read(target_), fresh);
    struct stat info;
    ASSERT_EQ(stat(target_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0750u);
    expect_only_target();
}

TEST_F(AtomicReplace, AnUnwritableFolderLeavesTheOldFile) {
    // Root writes anywhere, so the attempt runs as an unprivileged user then.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(target_, fs::perms::others_read, fs::perm_options::add);
    if (geteuid() != 0) fs::permissions(dir_, fs::perms::owner_write, fs::perm_options::remove);
    const int status = in_child([&] {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 3;
        return replace_file_atomically(target_, bytes("new")) ? 0 : 1;
    });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(read(target_), old_);
    expect_only_target();
}

TEST_F(AtomicReplace, AFailedWriteRemovesTheTemporaryFile) {
    // A file size limit makes the write itself fail half-way.
    const int status = in_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
        return replace_file_atomically(target_, bytes(std::string(100000, 'n'))) ? 0 : 1;
    });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(read(target_), old_);
    expect_only_target();
}

TEST_F(AtomicReplace, RemovesWhatAKilledReplacementLeftBehind) {
    // Only the exact leftover pattern of this file goes; look-alikes stay.
    const fs::path leftover = dir_ / ".Tavik.AppImage.update-a1B2c3";
    const fs::path others[] = {dir_ / ".Tavik.AppImage.update-a1B2c3d",
                               dir_ / ".Other.AppImage.update-a1B2c3", dir_ / "Tavik.AppImage.update-a1B2c3"};
    std::ofstream(leftover) << "half a release";
    for (const auto& other : others)
        std::ofstream(other) << "keep";
    ASSERT_TRUE(replace_file_atomically(target_, bytes("new")));
    EXPECT_FALSE(fs::exists(leftover));
    for (const auto& other : others) {
        EXPECT_EQ(read(other), "keep") << other;
        fs::remove(other);
    }
    EXPECT_EQ(read(target_), "new");
    expect_only_target();
}

TEST_F(AtomicReplace, RefusesWhatIsNotAnExistingRegularFile) {
    EXPECT_FALSE(replace_file_atomically(dir_ / "missing", bytes("new")));
    EXPECT_FALSE(replace_file_atomically(dir_, bytes("new")));
    EXPECT_EQ(read(target_), old_);
    expect_only_target();
}
