/*
 * Tests the download placement helpers against a real temporary folder. make_partial_download
 * reserves a private hidden subfolder and a path inside it for the engine to write to.
 * place_download puts the finished file into the download folder under the first free numbered
 * name and removes the subfolder. discard_partial_download removes the subfolder and what is in
 * it. Each test gets a fresh folder from SetUp, and TearDown removes it whatever the test left
 * there. The transfer helper acts as the engine, writing through the given path, so placement
 * always sees a complete file.
 */
#include "shell/download_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

using tavik::shell::discard_partial_download;
using tavik::shell::make_partial_download;
using tavik::shell::PartialDownload;
using tavik::shell::place_download;

namespace {

namespace fs = std::filesystem;

class DownloadFolder : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tavik-download-test.XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in the buffer itself and creates the directory, so
        // folder_ takes the final name. A null result stops SetUp here.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    static void write(const fs::path& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        // Reads every byte. A missing file gives an empty string, because the failed stream yields
        // no characters.
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Everything in the folder, hidden entries included.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_))
            names.insert(entry.path().filename().string());
        return names;
    }
    // A transfer that the engine has written completely.
    PartialDownload transfer(const std::string& name, const std::string& content) {
        auto partial = make_partial_download(folder_, name);
        // The error text is read only when the result holds no value.
        EXPECT_TRUE(partial) << (partial ? "" : partial.error());
        write(partial->path, content);
        return *partial;
    }

    std::string folder_;
};

TEST_F(DownloadFolder, TheTransferIsWrittenInAHiddenFolderOfItsOwn) {
    auto first = make_partial_download(folder_, "report.csv");
    auto second = make_partial_download(folder_, "report.csv");
    ASSERT_TRUE(first && second);
    // Two reservations for the same name still get distinct folders.
    EXPECT_NE(first->dir, second->dir);
    EXPECT_EQ(fs::path(first->dir).parent_path(), fs::path(folder_));
    EXPECT_EQ(fs::path(first->dir).filename().string().front(), '.');
    EXPECT_EQ(first->path, first->dir + "/report.csv");
    EXPECT_FALSE(fs::exists(first->path));  // the engine creates the file itself
    struct stat info {};
    ASSERT_EQ(stat(first->dir.c_str(), &info), 0);
    // Only the permission bits are compared: owner access and nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(DownloadFolder, AFreeNameIsUsedAsItIs) {
    auto placed = place_download(transfer("report.csv", "a,b\n"), folder_, "report.csv");
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, folder_ + "/report.csv");
    EXPECT_EQ(read(*placed), "a,b\n");
    EXPECT_EQ(entries(), std::set<std::string>{"report.csv"});  // the partial folder is gone
}

TEST_F(DownloadFolder, ATakenNameIsNeverReplacedTheNextFreeOneIsUsed) {
    write(fs::path(folder_) / "report.csv", "edited by the user");
    write(fs::path(folder_) / "report (1).csv", "an older download");

    // report.csv and report (1).csv are both taken, so numbering passes 0 and 1 and settles on 2.
    auto placed = place_download(transfer("report.csv", "new"), folder_, "report.csv");
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, folder_ + "/report (2).csv");
    EXPECT_EQ(read(*placed), "new");
    EXPECT_EQ(read(fs::path(folder_) / "report.csv"), "edited by the user");
    EXPECT_EQ(read(fs::path(folder_) / "report (1).csv"), "an older download");
    EXPECT_EQ(entries(), (std::set<std::string>{"report.csv", "report (1).csv", "report (2).csv"}));
}

TEST_F(DownloadFolder, ATakenNameMayBeAFolderOrADanglingLink) {
    fs::create_directory(fs::path(folder_) / "data.bin");
    // The link points at a file that does not exist, yet its own entry makes the name taken.
    fs::create_symlink(fs::path(folder_) / "nowhere", fs::path(folder_) / "data (1).bin");

    auto placed = place_download(transfer("data.bin", "bytes"), folder_, "data.bin");
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, folder_ + "/data (2).bin");
    // Placing the file did not create anything at the link's target.
    EXPECT_FALSE(fs::exists(fs::path(folder_) / "nowhere"));  // the link was not followed
    EXPECT_TRUE(fs::is_directory(fs::path(folder_) / "data.bin"));
}

TEST_F(DownloadFolder, DiscardingRemovesOnlyThePartialFolder) {
    write(fs::path(folder_) / "report.csv", "the user's");
    PartialDownload partial = transfer("report.csv", "half of it");
    // What a writer may leave beside the transfer in our folder.
    write(fs::path(partial.dir) / ".goutputstream-ABC123", "temporary");

    discard_partial_download(partial);
    EXPECT_EQ(entries(), std::set<std::string>{"report.csv"});
    EXPECT_EQ(read(fs::path(folder_) / "report.csv"), "the user's");
    discard_partial_download(partial);  // again, as after "failed" and "finished": nothing more happens
    EXPECT_EQ(entries(), std::set<std::string>{"report.csv"});
}

TEST_F(DownloadFolder, AFolderThatCannotBeWrittenIsAnError) {
    auto partial = make_partial_download(folder_ + "/missing", "report.csv");
    ASSERT_FALSE(partial);
    // The error message names the folder that could not be used.
    EXPECT_NE(partial.error().find(folder_ + "/missing"), std::string::npos) << partial.error();
}

TEST_F(DownloadFolder, AMissingTransferIsAnErrorAndNothingIsCreated) {
    auto partial = make_partial_download(folder_, "gone.txt");
    ASSERT_TRUE(partial);
    // The engine never wrote gone.txt, so there is nothing to place.
    auto placed = place_download(*partial, folder_, "gone.txt");
    EXPECT_FALSE(placed);
    discard_partial_download(*partial);
    // Neither place nor discard left a file or a folder behind.
    EXPECT_TRUE(entries().empty());
}

}  // namespace
