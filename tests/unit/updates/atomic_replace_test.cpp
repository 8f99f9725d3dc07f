#include "updates/atomic_replace.h"

#include <fcntl.h>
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
#include <vector>

#include "scratch_folder.h"

using tavik::shell::FileIdentity;
using tavik::shell::UniqueFd;
using tavik::updates::can_replace_in;
using tavik::updates::remove_leftovers;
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

FileIdentity identity_of(const struct stat& info) {
    return {info.st_dev, info.st_ino};
}

FileIdentity identity(const fs::path& file) {
    struct stat info;
    EXPECT_EQ(lstat(file.c_str(), &info), 0) << file;
    return identity_of(info);
}

FileIdentity identity(int fd) {
    struct stat info;
    EXPECT_EQ(fstat(fd, &info), 0);
    return identity_of(info);
}

class AtomicReplace : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.empty());
        target_ = dir_ / "Tavik.AppImage";
        std::ofstream(target_, std::ios::binary) << old_;
        fs::permissions(target_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        old_identity_ = identity(target_);
        folder_ = UniqueFd(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder_);
    }
    // Some tests leave the folder read-only; the scratch folder's removal needs it writable.
    void TearDown() override { fs::permissions(dir_, fs::perms::owner_all); }

    auto replace(const std::string& contents, bool exchange = true) {
        return replace_file_atomically(folder_.get(), "Tavik.AppImage", old_identity_, bytes(contents),
                                       exchange);
    }
    // The hidden files beside the target: new files being written, backups.
    std::vector<fs::path> hidden() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(dir_))
            if (entry.path().filename().string().starts_with(".")) found.push_back(entry.path());
        return found;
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
    FileIdentity old_identity_;
    UniqueFd folder_;
};

}  // namespace

TEST_F(AtomicReplace, ReplacesContentsKeepsTheModeAndTheOldFileBeside) {
    // Exchanged in one step, and as on a file system that cannot exchange.
    for (const bool exchange : {true, false}) {
        SCOPED_TRACE(exchange ? "exchanged" : "renamed");
        const std::string fresh = "new AppImage " + std::string(200000, 'n');
        auto replaced = replace(fresh, exchange);
        ASSERT_TRUE(replaced) << replaced.error().why;
        EXPECT_EQ(read(target_), fresh);
        struct stat info;
        ASSERT_EQ(stat(target_.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0750u);
        // The descriptors held for the restart: the new file and the old one.
        EXPECT_EQ(identity(replaced->file.get()), identity(target_));
        EXPECT_EQ(replaced->identity, identity(target_));
        EXPECT_EQ(identity(replaced->previous.get()), old_identity_);
        // The old file, kept under one hidden name beside it.
        ASSERT_EQ(hidden(), std::vector<fs::path>{dir_ / replaced->backup});
        EXPECT_EQ(read(dir_ / replaced->backup), old_);
        EXPECT_EQ(identity(dir_ / replaced->backup), old_identity_);
        // Back to the start for the next way.
        fs::remove(target_);
        fs::rename(dir_ / replaced->backup, target_);
    }
}

TEST_F(AtomicReplace, WhatTookThePlaceOfTheFileIsLeftAlone) {
    // The file to replace went elsewhere, and its name now holds...
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"a document", [&] { std::ofstream(target_) << "notes"; }},
        {"nothing", [] {}},
        {"a folder", [&] { fs::create_directory(target_); }},
        {"a link to the file", [&] { fs::create_symlink(dir_ / "moved.AppImage", target_); }},
    };
    for (const bool exchange : {true, false}) {
        for (const auto& [what, put_there] : cases) {
            SCOPED_TRACE(std::string(what) + (exchange ? ", exchanged" : ", renamed"));
            fs::rename(target_, dir_ / "moved.AppImage");
            put_there();
            const bool file = fs::is_regular_file(fs::symlink_status(target_));
            auto replaced = replace("new", exchange);
            ASSERT_FALSE(replaced);
            EXPECT_TRUE(replaced.error().moved) << replaced.error().why;
            if (file) {
                EXPECT_EQ(read(target_), "notes");
            }
            EXPECT_EQ(read(dir_ / "moved.AppImage"), old_);
            EXPECT_EQ(hidden(), std::vector<fs::path>{});
            fs::remove(target_);
            fs::rename(dir_ / "moved.AppImage", target_);
        }
    }
}

TEST_F(AtomicReplace, AnUnwritableFolderLeavesTheOldFileAndIsFoundBeforehand) {
    // Root writes anywhere, so the attempt runs as an unprivileged user then.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(target_, fs::perms::others_read, fs::perm_options::add);
    if (geteuid() != 0) fs::permissions(dir_, fs::perms::owner_write, fs::perm_options::remove);
    const int status = in_child([&] {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 3;
        if (can_replace_in(folder_.get(), "Tavik.AppImage")) return 4;
        auto replaced = replace("new");
        return replaced ? 0 : replaced.error().moved ? 2 : 1;
    });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(read(target_), old_);
    EXPECT_EQ(hidden(), std::vector<fs::path>{});
    // Writable, the probe leaves nothing behind.
    EXPECT_TRUE(can_replace_in(folder_.get(), "Tavik.AppImage"));
    EXPECT_EQ(hidden(), std::vector<fs::path>{});
}

TEST_F(AtomicReplace, AFailedWriteRemovesTheNewFile) {
    // A file size limit makes the write itself fail half-way.
    const int status = in_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
        return replace(std::string(100000, 'n')) ? 0 : 1;
    });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(read(target_), old_);
    EXPECT_EQ(hidden(), std::vector<fs::path>{});
}

TEST_F(AtomicReplace, RemovesWhatEarlierReplacementsLeftBehind) {
    // A killed replacement's new file and a kept backup go; look-alikes stay.
    const fs::path leftovers[] = {dir_ / ".Tavik.AppImage.update-a1B2c3",
                                  dir_ / ".Tavik.AppImage.update-0f9e8d"};
    const fs::path others[] = {dir_ / ".Tavik.AppImage.update-a1B2c3d",
                               dir_ / ".Other.AppImage.update-a1B2c3", dir_ / "Tavik.AppImage.update-a1B2c3"};
    for (const auto& other : others)
        std::ofstream(other) << "keep";
    // By the next client's start, and by the next replacement.
    for (const bool by_replacement : {false, true}) {
        for (const auto& leftover : leftovers)
            std::ofstream(leftover) << "half a release";
        if (by_replacement) {
            auto replaced = replace("new");
            ASSERT_TRUE(replaced) << replaced.error().why;
            fs::remove(dir_ / replaced->backup);
        } else {
            remove_leftovers(folder_.get(), "Tavik.AppImage");
        }
        for (const auto& leftover : leftovers)
            EXPECT_FALSE(fs::exists(leftover)) << leftover;
        for (const auto& other : others)
            EXPECT_EQ(read(other), "keep") << other;
    }
    EXPECT_EQ(read(target_), "new");
}
