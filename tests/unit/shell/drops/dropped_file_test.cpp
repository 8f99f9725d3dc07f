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
using tavik::shell::open_dropped_file;
using tavik::shell::open_resolved_file;
using tavik::shell::resolve_dropped_path;
using tavik::shell::type_for_name;

namespace {

namespace fs = std::filesystem;

std::string read_all(const DroppedFile& file) {
    std::string content;
    char buffer[4096];
    for (ssize_t got; (got = read(file.fd.get(), buffer, sizeof buffer)) > 0;)
        content.append(buffer, static_cast<std::size_t>(got));
    return content;
}

class DroppedItems : public testing::Test {
protected:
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
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir_ / "socket").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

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
    };
    for (const auto& [path, taken] : cases) {
        auto file = open_dropped_file(path);
        EXPECT_EQ(file.has_value(), taken) << path << (file ? "" : ": " + file.error());
    }
    close(listener);

    auto notes = open_dropped_file((dir_ / "notes.txt").string());
    ASSERT_TRUE(notes) << notes.error();
    EXPECT_EQ(notes->name, "notes.txt");
    EXPECT_EQ(notes->type, "text/plain");
    EXPECT_EQ(notes->size, 12u);
    EXPECT_EQ(read_all(*notes), "plain notes\n");
    EXPECT_GT(notes->modified_ms, 0);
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
    EXPECT_EQ(file->name, "shortcut.pdf");
    EXPECT_EQ(file->type, "application/pdf");
    EXPECT_EQ(read_all(*file), "%PDF-1.7 report");

    auto through_folder = open_dropped_file((dir_ / "linked-folder/report-2024.pdf").string());
    ASSERT_TRUE(through_folder) << through_folder.error();
    EXPECT_EQ(through_folder->name, "report-2024.pdf");
}

// What happens between the drop and the open: a file or a folder on the
// resolved path replaced by a link to something else is not followed.
TEST_F(DroppedItems, ALinkSwappedInAfterTheDropIsNotFollowed) {
    write("secret", "the user's key\n");
    fs::create_directory(dir_ / "shared");
    write("shared/photo.jpg", "jpeg bytes");
    fs::create_directory(dir_ / "elsewhere");
    write("elsewhere/photo.jpg", "other bytes");

    auto resolved = resolve_dropped_path((dir_ / "shared/photo.jpg").string());
    ASSERT_TRUE(resolved) << resolved.error();
    fs::remove(dir_ / "shared/photo.jpg");
    fs::create_symlink(dir_ / "secret", dir_ / "shared/photo.jpg");
    EXPECT_FALSE(open_resolved_file(*resolved, "photo.jpg"));

    fs::remove(dir_ / "shared/photo.jpg");
    write("shared/photo.jpg", "jpeg bytes");
    ASSERT_TRUE(open_resolved_file(*resolved, "photo.jpg"));
    fs::rename(dir_ / "shared", dir_ / "shared-moved");
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "shared");
    EXPECT_FALSE(open_resolved_file(*resolved, "photo.jpg"));
}

TEST_F(DroppedItems, FilesUpToOneGibibyteAreTakenLargerOnesAreNot) {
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
    EXPECT_TRUE(local_paths(std::string("\0\0file:///x", 11)).empty());
    EXPECT_TRUE(local_paths("not a uri at all\r\n").empty());
}

TEST(DroppedFileType, TheTypeComesFromTheNameAndUnknownIsEmpty) {
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "application/pdf"}, {"Photo.JPG", "image/jpeg"},
        {"table.csv", "text/csv"},         {"no-extension", ""},
        {"data.unknownext", ""},
    };
    for (const auto& [name, type] : cases)
        EXPECT_EQ(type_for_name(name), type) << name;
}

}  // namespace
