#include "shell/downloads/download_leftovers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "scratch_folder.h"
#include "shell/downloads/download_file.h"

using tavik::shell::PartialDownload;
using tavik::shell::remove_leftover_partial_downloads;

namespace {

namespace fs = std::filesystem;

class Leftovers : public testing::Test {
protected:
    void SetUp() override {
        folder_ = root_ / "Downloads";
        fs::create_directory(folder_);
    }

    static void write(const fs::path& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    }
    // Every entry under the folder, links not followed: path -> content, or
    // "<dir>" / "<link>".
    std::map<std::string, std::string> tree() const {
        std::map<std::string, std::string> found;
        for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator();
             ++it) {
            const std::string relative = fs::relative(it->path(), root_).string();
            if (it->is_symlink()) {
                found[relative] = "<link>";
            } else if (it->is_directory()) {
                found[relative] = "<dir>";
            } else {
                std::ifstream in(it->path(), std::ios::binary);
                found[relative] = {std::istreambuf_iterator<char>(in), {}};
            }
        }
        return found;
    }
    // A folder that looks like a partial folder left behind, made by hand.
    fs::path lookalike(const std::string& name, const std::optional<std::string>& recorded,
                       fs::perms mode = fs::perms::owner_all) {
        const fs::path dir = folder_ / name;
        fs::create_directory(dir);
        write(dir / "report.csv.wkdownload", "half");
        if (recorded) write(dir / tavik::shell::partial_lock_name, *recorded);
        fs::permissions(dir, mode);
        return dir;
    }
    // A transfer's partial folder as a client leaves it when it is killed.
    std::string left_behind(const std::string& name) {
        auto partial = PartialDownload::create(folder_.string(), name);
        EXPECT_TRUE(partial) << (partial ? "" : partial.error());
        write(partial->engine_path() + ".wkdownload", "half");
        write(partial->engine_path(), "");
        return partial->folder_name();
    }

    ScratchFolder scratch_;
    const fs::path& root_ = scratch_.path();
    fs::path folder_;
};

TEST_F(Leftovers, OnlyUnheldPartialFoldersOfOursGoAndOnlyTheFilesAClientMakes) {
    write(folder_ / "report.csv", "the user's");
    const std::string stale = left_behind("report.csv");
    const std::string stale_too = left_behind("archive.tar.gz");
    // A running client's: it holds the lock as long as the transfer lives.
    auto running = PartialDownload::create(folder_.string(), "report.csv");
    ASSERT_TRUE(running) << running.error();
    write(running->engine_path() + ".wkdownload", "arriving");

    lookalike(".tavik-partial-nolock", std::nullopt);  // no marker: not ours
    lookalike(".tavik-partial-making", "");            // its client is making it
    lookalike(".tavik-partial-opened", "report.csv", fs::perms::owner_all | fs::perms::others_exec);
    lookalike(".tavik-partial-travel", "../../thesis.odt");  // no name a client records
    lookalike(".tavik-partial-toolong-name", "report.csv");  // not a name we make
    // A link named like one, to a folder that looks stale: never followed.
    const fs::path elsewhere = root_ / "Documents";
    fs::create_directory(elsewhere);
    write(elsewhere / "report.csv", "the user's report");
    write(elsewhere / "report.csv.wkdownload", "a file of the user's");
    write(elsewhere / tavik::shell::partial_lock_name, "report.csv");
    fs::permissions(elsewhere, fs::perms::owner_all);
    fs::create_directory_symlink(elsewhere, folder_ / ".tavik-partial-linked");
    // A leftover holding a file no client makes keeps it, and the folder.
    const std::string with_stray = left_behind("notes.txt");
    write(folder_ / with_stray / "kept.txt", "not the client's");

    auto expected = tree();
    for (const std::string& gone : {stale, stale_too}) {
        std::erase_if(expected,
                      [&](const auto& entry) { return entry.first.starts_with("Downloads/" + gone); });
    }
    for (const std::string& made :
         {std::string(".lock"), std::string("notes.txt"), std::string("notes.txt.wkdownload")}) {
        expected.erase("Downloads/" + with_stray + "/" + made);
    }

    remove_leftover_partial_downloads(folder_.string());
    EXPECT_EQ(tree(), expected);
    remove_leftover_partial_downloads(folder_.string());  // again: nothing more goes
    EXPECT_EQ(tree(), expected);
}

TEST_F(Leftovers, AMissingFolderIsNoError) {
    remove_leftover_partial_downloads((root_ / "missing").string());
    EXPECT_EQ(tree(), (std::map<std::string, std::string>{{"Downloads", "<dir>"}}));
}

}  // namespace
