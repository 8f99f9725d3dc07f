#include "shell/downloads/download_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "scratch_folder.h"

using tavik::shell::PartialDownload;
using tavik::shell::UniqueFd;

namespace {

namespace fs = std::filesystem;

class DownloadFolder : public testing::Test {
protected:
    void SetUp() override {
        root_ = scratch_.path().string();
        folder_ = (fs::path(root_) / "Downloads").string();
        fs::create_directory(folder_);
    }

    static void write(const fs::path& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Everything in a folder, hidden entries included.
    static std::set<std::string> entries(const fs::path& folder) {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }
    // Name -> content of every file in a folder.
    static std::map<std::string, std::string> contents(const fs::path& folder) {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(folder))
            files[entry.path().filename().string()] = read(entry.path());
        return files;
    }
    static PartialDownload make(const std::string& folder, const std::string& name) {
        auto partial = PartialDownload::create(folder, name);
        EXPECT_TRUE(partial) << (partial ? "" : partial.error());
        return std::move(*partial);
    }
    // What the engine leaves once a transfer is complete: the file under its
    // name, written through the path it was given.
    static void complete(const PartialDownload& partial, const std::string& content) {
        write(partial.engine_path(), content);
    }
    // A folder of someone else's files that a link may be made to point at.
    std::map<std::string, std::string> make_victim() {
        victim_ = fs::path(root_) / "Documents";
        fs::create_directory(victim_);
        write(victim_ / "report.csv", "the user's report");
        write(victim_ / "report.csv.wkdownload", "a file that happens to have that name");
        write(victim_ / "thesis.odt", "years of work");
        return contents(victim_);
    }
    // What another user who can write the download folder does: moves our
    // partial folder aside and puts a link to the victim's folder in its place.
    fs::path swap_for_link(const PartialDownload& partial) {
        const fs::path made = fs::path(folder_) / partial.folder_name();
        const fs::path moved = fs::path(folder_) / "moved-aside";
        fs::rename(made, moved);
        fs::create_directory_symlink(victim_, made);
        return moved;
    }

    ScratchFolder scratch_;
    std::string root_;
    std::string folder_;
    fs::path victim_;
};

TEST_F(DownloadFolder, TheTransferIsWrittenInAPrivateHiddenFolderOfItsOwn) {
    PartialDownload first = make(folder_, "report.csv");
    PartialDownload second = make(folder_, "report.csv");
    EXPECT_NE(first.folder_name(), second.folder_name());
    EXPECT_TRUE(first.folder_name().starts_with(tavik::shell::partial_folder_prefix)) << first.folder_name();
    const fs::path made = fs::path(folder_) / first.folder_name();
    struct stat info {};
    ASSERT_EQ(lstat(made.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(entries(made), std::set<std::string>{tavik::shell::partial_lock_name});
    EXPECT_EQ(read(made / tavik::shell::partial_lock_name), "report.csv");  // the name it records

    // The engine's path leads into that folder, under the transfer's name.
    EXPECT_EQ(fs::path(first.engine_path()).filename(), "report.csv");
    struct stat through {};
    ASSERT_EQ(stat(fs::path(first.engine_path()).parent_path().c_str(), &through), 0);
    EXPECT_EQ(std::pair(through.st_dev, through.st_ino), std::pair(info.st_dev, info.st_ino));
    EXPECT_FALSE(fs::exists(made / "report.csv"));  // the engine creates the file itself
}

TEST_F(DownloadFolder, AFreeNameIsUsedAsItIs) {
    PartialDownload partial = make(folder_, "report.csv");
    complete(partial, "a,b\n");
    auto placed = partial.place();
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, folder_ + "/report.csv");
    EXPECT_EQ(read(*placed), "a,b\n");
    EXPECT_EQ(entries(folder_), std::set<std::string>{"report.csv"});  // the partial folder is gone
}

TEST_F(DownloadFolder, ATakenNameIsNeverReplacedTheNextFreeOneIsUsed) {
    write(fs::path(folder_) / "report.csv", "edited by the user");
    write(fs::path(folder_) / "report (1).csv", "an older download");

    PartialDownload partial = make(folder_, "report.csv");
    complete(partial, "new");
    auto placed = partial.place();
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, folder_ + "/report (2).csv");
    EXPECT_EQ(read(*placed), "new");
    EXPECT_EQ(read(fs::path(folder_) / "report.csv"), "edited by the user");
    EXPECT_EQ(read(fs::path(folder_) / "report (1).csv"), "an older download");
    EXPECT_EQ(entries(folder_), (std::set<std::string>{"report.csv", "report (1).csv", "report (2).csv"}));
}

TEST_F(DownloadFolder, ATakenNameMayBeAFolderOrADanglingLink) {
    fs::create_directory(fs::path(folder_) / "data.bin");
    fs::create_symlink(fs::path(folder_) / "nowhere", fs::path(folder_) / "data (1).bin");

    PartialDownload partial = make(folder_, "data.bin");
    complete(partial, "bytes");
    auto placed = partial.place();
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, folder_ + "/data (2).bin");
    EXPECT_FALSE(fs::exists(fs::path(folder_) / "nowhere"));  // the link was not followed
    EXPECT_TRUE(fs::is_directory(fs::path(folder_) / "data.bin"));
}

TEST_F(DownloadFolder, DiscardingRemovesOnlyWhatTheTransferMade) {
    write(fs::path(folder_) / "report.csv", "the user's");
    PartialDownload partial = make(folder_, "report.csv");
    const fs::path made = fs::path(folder_) / partial.folder_name();
    // The engine's two files, half written.
    write(made / "report.csv", "");
    write(made / "report.csv.wkdownload", "half of it");

    partial.discard();
    EXPECT_EQ(entries(folder_), std::set<std::string>{"report.csv"});
    EXPECT_EQ(read(fs::path(folder_) / "report.csv"), "the user's");
    partial.discard();  // again, as after "failed" and "finished": nothing more happens
    EXPECT_EQ(entries(folder_), std::set<std::string>{"report.csv"});

    // A file the client did not make stays, and so does the folder holding it.
    PartialDownload other = make(folder_, "notes.txt");
    const fs::path other_made = fs::path(folder_) / other.folder_name();
    write(other_made / "notes.txt", "half");
    write(other_made / "kept.txt", "not the client's");
    other.discard();
    EXPECT_EQ(contents(other_made), (std::map<std::string, std::string>{{"kept.txt", "not the client's"}}));
}

TEST_F(DownloadFolder, APartialFolderSwappedForALinkLeadsNowhereElse) {
    const auto victim = make_victim();
    PartialDownload failed = make(folder_, "report.csv");
    write(failed.engine_path() + ".wkdownload", "half of it");
    const fs::path moved = swap_for_link(failed);

    // The engine goes on writing where its path leads: our folder, moved or not.
    write(failed.engine_path(), "");
    EXPECT_EQ(entries(moved), (std::set<std::string>{".lock", "report.csv", "report.csv.wkdownload"}));
    failed.discard();
    EXPECT_EQ(contents(victim_), victim) << "nothing in the linked folder changed";
    EXPECT_TRUE(fs::is_symlink(fs::path(folder_) / failed.folder_name()));
    EXPECT_TRUE(entries(moved).empty());

    // A complete one still arrives in the download folder, and only there.
    fs::remove(fs::path(folder_) / failed.folder_name());
    fs::remove(moved);
    PartialDownload complete_one = make(folder_, "report.csv");
    swap_for_link(complete_one);
    complete(complete_one, "downloaded");
    auto placed = complete_one.place();
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(read(fs::path(folder_) / "report.csv"), "downloaded");
    EXPECT_EQ(contents(victim_), victim) << "nothing in the linked folder changed";
}

// Between making its folder and opening it, the client may find another
// folder under the name: another user who can write the download folder
// renamed one there. Only the empty private folder a mkdir makes is taken.
TEST_F(DownloadFolder, OnlyTheFolderJustMadeIsTakenAsAPartialFolder) {
    const fs::path made = fs::path(folder_) / ".tavik-partial-NEWONE";
    const auto open = [&] {
        UniqueFd folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return tavik::shell::open_new_partial_folder(folder.get(), made.filename().string());
    };
    const auto mode = [&] {
        struct stat info {};
        EXPECT_EQ(lstat(made.c_str(), &info), 0);
        return info.st_mode & 07777;
    };

    // A folder of the user's that holds a file of the transfer's name.
    const auto victim = make_victim();
    fs::permissions(victim_, fs::perms::owner_all);
    fs::rename(victim_, made);
    EXPECT_FALSE(open());
    EXPECT_EQ(contents(made), victim);
    EXPECT_EQ(mode(), 0700u);
    fs::rename(made, victim_);

    // An empty one that others may use: what they put in it later would be
    // taken for the engine's files.
    fs::create_directory(made);
    fs::permissions(made, fs::perms::owner_all | fs::perms::others_all);
    EXPECT_FALSE(open());
    EXPECT_EQ(mode(), 0707u);  // left as it is
    fs::remove(made);

    // A link to an empty private folder: not followed.
    const fs::path empty = fs::path(root_) / "empty";
    fs::create_directory(empty);
    fs::permissions(empty, fs::perms::owner_all);
    fs::create_directory_symlink(empty, made);
    EXPECT_FALSE(open());
    fs::remove(made);

    // What a mkdir with mode 0700 makes, under a umask that takes the owner's
    // write bit too: taken, and private and writable.
    fs::create_directory(made);
    fs::permissions(made, fs::perms::owner_read | fs::perms::owner_exec);
    auto taken = open();
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(mode(), 0700u);
}

TEST_F(DownloadFolder, ATransferThatIsNotAPlainFileIsNotPlaced) {
    const auto victim = make_victim();
    PartialDownload partial = make(folder_, "report.csv");
    const fs::path made = fs::path(folder_) / partial.folder_name();
    fs::create_symlink(victim_ / "thesis.odt", made / "report.csv");

    auto placed = partial.place();
    EXPECT_FALSE(placed);
    partial.discard();
    EXPECT_TRUE(entries(folder_).empty());
    EXPECT_EQ(contents(victim_), victim);
}

TEST_F(DownloadFolder, AFolderThatCannotBeWrittenIsAnError) {
    auto partial = PartialDownload::create(folder_ + "/missing", "report.csv");
    ASSERT_FALSE(partial);
    EXPECT_NE(partial.error().find(folder_ + "/missing"), std::string::npos) << partial.error();
}

TEST_F(DownloadFolder, AMissingTransferIsAnErrorAndNothingIsLeft) {
    PartialDownload partial = make(folder_, "gone.txt");
    auto placed = partial.place();
    EXPECT_FALSE(placed);
    partial.discard();
    EXPECT_TRUE(entries(folder_).empty());
}

}  // namespace
