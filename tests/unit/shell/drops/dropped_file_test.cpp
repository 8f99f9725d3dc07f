/*
 * Tests how a dropped path becomes a DroppedFile. open_dropped_file takes only regular files
 * within the size limit and reports their name, media type, size, modification time and an owned,
 * read-only, close-on-exec descriptor. It refuses directories, FIFOs, sockets, devices, pseudo
 * files, deleted files and links to any of them. read_dropped_piece reads a byte range bounded by
 * the size fixed at the drop. memory_for_drops derives a byte budget from meminfo text,
 * local_paths turns a URI list into local paths, and type_for_name maps a name's extension to a
 * media type.
 */
#include "shell/drops/dropped_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scratch_folder.h"

using tavik::shell::DroppedFile;
using tavik::shell::kMaxDroppedFileSize;
using tavik::shell::local_paths;
using tavik::shell::memory_for_drops;
using tavik::shell::open_dropped_file;
using tavik::shell::read_dropped_piece;
using tavik::shell::type_for_name;

namespace {

namespace fs = std::filesystem;

// Reads from the descriptor's current offset to end of file; each file is read once right after
// opening, so that offset is the start.
std::string read_all(const DroppedFile& file) {
    std::string content;
    char buffer[4096];
    for (ssize_t got; (got = read(file.fd.get(), buffer, sizeof buffer)) > 0;)
        content.append(buffer, static_cast<std::size_t>(got));
    return content;
}

class DroppedItems : public testing::Test {
protected:
    // Creates or truncates the file in the scratch folder, writes exactly `content` to it and
    // returns its path.
    fs::path write(const std::string& name, const std::string& content) {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    ScratchFolder scratch_;
    const fs::path& dir_ = scratch_.path();
};

TEST_F(DroppedItems, OnlyRegularFilesAreTakenAndNoneOfTheKernelsPseudoFiles) {
    write("notes.txt", "plain notes\n");
    fs::create_directory(dir_ / "folder");
    ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0600), 0);
    fs::create_directory_symlink(dir_ / "folder", dir_ / "link-to-folder");
    fs::create_symlink(dir_ / "missing", dir_ / "dangling");
    // A bound Unix socket leaves a socket file at its path, which must be refused.
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir_ / "socket").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A file the client has open but no path names any more: only /proc's
    // magic links reach it.
    const int deleted = open(write("deleted.txt", "gone").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(deleted, 0);
    fs::remove(dir_ / "deleted.txt");
    fs::create_symlink("/proc/self/environ", dir_ / "link-to-environ");

    // Only notes.txt is a regular file outside the kernel's pseudo file systems. Directories, a
    // trailing slash, special files, links to them, a dangling link, /proc and /sys entries and
    // the deleted file reached through its fd link are all refused.
    const std::pair<std::string, bool> cases[] = {
        {(dir_ / "notes.txt").string(), true},
        {(dir_ / "folder").string(), false},
        {(dir_ / "folder/").string(), false},
        {(dir_ / "pipe").string(), false},  // a FIFO with no writer: must not hang either
        {(dir_ / "socket").string(), false},
        {(dir_ / "link-to-folder").string(), false},
        {(dir_ / "dangling").string(), false},
        {(dir_ / "nothing-here").string(), false},
        {"/", false},
        {"/dev/null", false},
        {"/dev/zero", false},
        {"/proc/self/status", false},  // "regular" in procfs, and the client's own
        {"/proc/self/environ", false},
        {"/sys/kernel/uevent_seqnum", false},
        {"/proc/self/fd/" + std::to_string(deleted), false},
        {(dir_ / "link-to-environ").string(), false},
    };
    for (const auto& [path, taken] : cases) {
        auto file = open_dropped_file(path);
        // The error text is printed only on refusal, to explain an unexpected result.
        EXPECT_EQ(file.has_value(), taken) << path << (file ? "" : ": " + file.error());
    }
    close(listener);
    close(deleted);

    auto notes = open_dropped_file((dir_ / "notes.txt").string());
    ASSERT_TRUE(notes) << notes.error();
    EXPECT_EQ(notes->name, "notes.txt");
    EXPECT_EQ(notes->type, "text/plain");
    // "plain notes\n" is 12 bytes.
    EXPECT_EQ(notes->size, 12u);
    EXPECT_EQ(read_all(*notes), "plain notes\n");
    EXPECT_GT(notes->modified_ms, 0);
    // The descriptor must not leak into spawned programs, and it must not allow writing.
    EXPECT_TRUE(fcntl(notes->fd.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(fcntl(notes->fd.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
}

TEST_F(DroppedItems, ADroppedLinkStandsForItsTargetUnderItsOwnName) {
    fs::create_directory(dir_ / "real");
    write("real/report-2024.pdf", "%PDF-1.7 report");
    fs::create_symlink("real/report-2024.pdf", dir_ / "shortcut.pdf");
    fs::create_directory_symlink(dir_ / "real", dir_ / "linked-folder");

    auto file = open_dropped_file((dir_ / "shortcut.pdf").string());
    ASSERT_TRUE(file) << file.error();
    // The name is the dropped link's own, not its target's; when the link is a folder in the
    // middle of the path, the name is the path's last part.
    EXPECT_EQ(file->name, "shortcut.pdf");
    EXPECT_EQ(file->type, "application/pdf");
    EXPECT_EQ(read_all(*file), "%PDF-1.7 report");

    auto through_folder = open_dropped_file((dir_ / "linked-folder/report-2024.pdf").string());
    ASSERT_TRUE(through_folder) << through_folder.error();
    EXPECT_EQ(through_folder->name, "report-2024.pdf");
}

// The kernel resolves the path, so its link protection applies: with
// fs.protected_symlinks on (Debian's default), a link that another user owns
// in a sticky folder everyone may write to is not followed, even when it
// names a file the user may read. The client must not resolve it itself.
TEST_F(DroppedItems, ALinkAnotherUserPutIntoASharedStickyFolderIsNotFollowed) {
    std::string setting;
    std::ifstream("/proc/sys/fs/protected_symlinks") >> setting;
    // Skipped rather than failed when the host setting is off or the test lacks root, since lchown
    // to another user needs privilege.
    if (setting != "1") GTEST_SKIP() << "fs.protected_symlinks is not on here, and is the host's to set";
    if (geteuid() != 0) GTEST_SKIP() << "making another user's link needs root";
    const fs::path secret = write("id_ed25519", "the user's key\n");
    const fs::path shared = dir_ / "shared";
    fs::create_directory(shared);
    // 01777 makes the folder sticky and writable by everyone, which is the case the kernel setting
    // guards.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    fs::create_symlink(secret, shared / "photo.jpg");
    // The link now belongs to uid and gid 2001, not to the user running the test.
    ASSERT_EQ(lchown((shared / "photo.jpg").c_str(), 2001, 2001), 0);
    fs::create_symlink(secret, shared / "own-link.jpg");  // the user's own link is followed

    auto swapped = open_dropped_file((shared / "photo.jpg").string());
    EXPECT_FALSE(swapped) << "the private file was handed over through another user's link";
    if (!swapped) {
        // The kernel's refusal surfaces as EACCES in the error text.
        EXPECT_EQ(swapped.error(), "cannot open it: Permission denied");
    }
    auto own = open_dropped_file((shared / "own-link.jpg").string());
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(read_all(*own), "the user's key\n");
}

TEST_F(DroppedItems, FilesUpToOneGibibyteAreTakenLargerOnesAreNot) {
    // resize_file makes each file sparse. Exactly kMaxDroppedFileSize is taken, one byte more is
    // refused, and an empty file is taken with size 0.
    for (const auto& [name, size, taken] : {std::tuple{"at-limit.iso", kMaxDroppedFileSize, true},
                                            std::tuple{"over-limit.iso", kMaxDroppedFileSize + 1, false},
                                            std::tuple{"empty.txt", std::uint64_t{0}, true}}) {
        const fs::path path = write(name, "");
        fs::resize_file(path, size);  // sparse: no gibibyte written
        auto file = open_dropped_file(path.string());
        EXPECT_EQ(file.has_value(), taken) << name;
        if (file) {
            EXPECT_EQ(file->size, size);
        }
    }
}

// A piece ends where the page was told the file ends: what was appended
// since the drop is not read, and a file cut short since is an error rather
// than a piece that quietly ends early.
TEST_F(DroppedItems, PiecesEndAtTheAnnouncedSizeAndAFileCutShortIsAnError) {
    // The size announced at the drop is 10 bytes.
    auto file = open_dropped_file(write("growing.log", "0123456789").string());
    ASSERT_TRUE(file) << file.error();
    std::ofstream(dir_ / "growing.log", std::ios::app) << "appended after the drop";
    // Offset 4 with length 6 reads bytes 4 to 9 and ignores the appended text; a zero length reads
    // nothing and still succeeds.
    EXPECT_EQ(read_dropped_piece(file->fd.get(), 4, 6).value_or("?"), "456789");
    EXPECT_EQ(read_dropped_piece(file->fd.get(), 0, 0).value_or("?"), "");

    // Truncated to 7 bytes, so bytes 4 to 9 can no longer be read in full.
    fs::resize_file(dir_ / "growing.log", 7);
    auto cut = read_dropped_piece(file->fd.get(), 4, 6);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "it was cut short while it was read");
}

TEST(DroppedFileMemory, ADropMayTakeHalfOfTheMemoryTheMachineCanGive) {
    // The budget is half of MemAvailable: 4194304 kB is 4 GiB, giving 2 GiB (2 << 30), and 2 kB
    // gives 1024 bytes. Without a MemAvailable line, with a non-number, or with a unit other than
    // kB there is no answer.
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"MemTotal:       16303848 kB\nMemFree:         1000000 kB\nMemAvailable:    4194304 kB\n",
         std::uint64_t{2} << 30},
        {"MemAvailable: 2 kB", 1024},
        {"MemTotal:       16303848 kB\nMemFree:         1000000 kB\n", std::nullopt},
        {"MemAvailable:   lots kB\n", std::nullopt},
        {"MemAvailable:    4194304 MB\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [meminfo, room] : cases)
        EXPECT_EQ(memory_for_drops(meminfo), room) << meminfo;
}

TEST(DroppedUriList, OnlyLocalFileUrisBecomePaths) {
    const std::string list =
        "# a comment line\r\n"
        "file:///home/ada/Quarterly%20report.pdf\r\n"
        "https://app.tavik.app/file.txt\r\n"
        "file://localhost/tmp/notes.txt\r\n"
        "file://fileserver.example/share/plan.odt\r\n"
        "file:///home/ada/caf%C3%A9.png\n"
        "file:relative\r\n"
        "file:///home/ada/last-without-newline";
    EXPECT_EQ(local_paths(list),
              (std::vector<std::string>{"/home/ada/Quarterly report.pdf", "/tmp/notes.txt",
                                        "/home/ada/caf\xc3\xa9.png", "/home/ada/last-without-newline"}));
    EXPECT_TRUE(local_paths("").empty());
    // The length is given so the two NUL bytes are kept; a line starting with them is not a file
    // URI.
    EXPECT_TRUE(local_paths(std::string("\0\0file:///x", 11)).empty());
    EXPECT_TRUE(local_paths("not a uri at all\r\n").empty());
}

TEST(DroppedFileType, TheTypeComesFromTheNameAndUnknownIsEmpty) {
    // The extension is matched regardless of case; no extension or an unknown one gives an empty
    // type.
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "application/pdf"}, {"Photo.JPG", "image/jpeg"},
        {"table.csv", "text/csv"},         {"no-extension", ""},
        {"data.unknownext", ""},
    };
    for (const auto& [name, type] : cases)
        EXPECT_EQ(type_for_name(name), type) << name;
}

}  // namespace
