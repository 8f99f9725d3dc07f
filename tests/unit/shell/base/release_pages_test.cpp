#include "shell/base/release_pages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <vector>

using tavik::shell::release_resident_pages;

namespace {

const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
constexpr std::size_t kPages = 64;

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    return bytes;
}

// Resident KiB of the mapping that starts at `start`, from /proc/self/smaps.
long resident_kib(const void* start) {
    std::ifstream smaps("/proc/self/smaps");
    const auto wanted = reinterpret_cast<std::uintptr_t>(start);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        const auto dash = line.find('-');
        if (dash != std::string::npos && dash > 0 && line.find(':') > dash && line.find(' ') > dash) {
            inside = std::stoull(line.substr(0, dash), nullptr, 16) == wanted;
        } else if (inside && line.rfind("Rss:", 0) == 0) {
            return std::stol(line.substr(4));
        }
    }
    return -1;
}

std::uint64_t sum(std::span<const std::uint8_t> bytes) {
    return std::accumulate(bytes.begin(), bytes.end(), std::uint64_t{0});
}

// A folder on a disk, preferably the one the test binary lives on. Pages of a
// file in memory-backed folders (tmpfs) can only go to swap, if there is any.
std::optional<std::filesystem::path> disk_folder() {
    for (const auto& folder : {std::filesystem::read_symlink("/proc/self/exe").parent_path(),
                               std::filesystem::path("/var/tmp"), std::filesystem::current_path()}) {
        struct statfs facts {};
        if (statfs(folder.c_str(), &facts) == 0 && facts.f_type != TMPFS_MAGIC &&
            facts.f_type != RAMFS_MAGIC && access(folder.c_str(), W_OK) == 0) {
            return folder;
        }
    }
    return std::nullopt;
}

// A read-only private mapping of a file on a disk, as the program's own
// constant data is.
class FileMapping : public ::testing::Test {
protected:
    void SetUp() override {
        const auto folder = disk_folder();
        if (!folder) GTEST_SKIP() << "no disk-backed folder to map a file from";
        path_ = *folder / ("release-pages-" + std::to_string(getpid()));
        expected_ = pattern(kPages * kPage);
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(expected_.data()),
                   static_cast<std::streamsize>(expected_.size()));
        const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Written back, as an installed program's file is: the kernel does not
        // take pages that still wait for the disk.
        ASSERT_EQ(fsync(fd), 0);
        void* mapped = mmap(nullptr, expected_.size(), PROT_READ, MAP_PRIVATE, fd, 0);
        close(fd);
        ASSERT_NE(mapped, MAP_FAILED);
        bytes_ = {static_cast<const std::uint8_t*>(mapped), expected_.size()};
        ASSERT_EQ(sum(bytes_), sum(expected_));  // every page read, so resident
    }
    void TearDown() override {
        if (!bytes_.empty()) munmap(const_cast<std::uint8_t*>(bytes_.data()), bytes_.size());
        if (!path_.empty()) std::filesystem::remove(path_);
    }

    std::filesystem::path path_;
    std::vector<std::uint8_t> expected_;
    std::span<const std::uint8_t> bytes_;
};

TEST_F(FileMapping, WholePagesLeaveResidentMemoryAndReadBackUnchanged) {
    const long before = resident_kib(bytes_.data());
    ASSERT_GE(before, static_cast<long>(kPages * kPage / 1024));
    // Unaligned ends: the two pages they touch are kept.
    release_resident_pages(bytes_.subspan(100, bytes_.size() - 200));
    const long after = resident_kib(bytes_.data());
    EXPECT_LE(after, static_cast<long>(2 * kPage / 1024));
    EXPECT_TRUE(std::equal(bytes_.begin(), bytes_.end(), expected_.begin()));
}

TEST_F(FileMapping, SpansWithoutAWholePageReleaseNothing) {
    const long before = resident_kib(bytes_.data());
    // Parts of two neighbouring pages, and an empty span.
    release_resident_pages(bytes_.subspan(kPage + 1, 2 * kPage - 2));
    release_resident_pages(bytes_.subspan(0, 0));
    EXPECT_EQ(resident_kib(bytes_.data()), before);
}

// Memory that belongs to no file must keep its contents too: a release that
// discarded pages would turn them into zeros here.
TEST(ReleaseResidentPages, AnonymousMemoryKeepsItsContents) {
    void* mapped = mmap(nullptr, kPages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    std::span<std::uint8_t> bytes(static_cast<std::uint8_t*>(mapped), kPages * kPage);
    const auto expected = pattern(bytes.size());
    std::copy(expected.begin(), expected.end(), bytes.begin());
    release_resident_pages(bytes);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), expected.begin()));
    munmap(mapped, bytes.size());
}

}  // namespace
