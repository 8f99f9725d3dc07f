#include "shell/app/running_appimage.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "appimage_fixture.h"
#include "scratch_folder.h"

using tavik::shell::AppImageStart;
using tavik::shell::running_appimage;

namespace {

namespace fs = std::filesystem;

class RunningAppImage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.empty());
        // The runtime's folder for this start and another AppImage's.
        write("mount/usr/bin/tavik-desktop", "client");
        write("mount/usr/lib/tavik-desktop", "client");
        write("other/usr/bin/tavik-desktop", "another client");
        write("Tavik.AppImage", appimage_bytes("image"));
        write("notes.txt", "not an AppImage at all, but long enough to hold a header");
        std::string plain_elf = appimage_bytes("image");
        plain_elf.replace(8, 3, std::string(3, '\0'));
        write("plain-elf", plain_elf);
        write("empty", "");
        fs::create_directory(dir_ / "folder.AppImage");
        ASSERT_EQ(mkfifo(path("fifo.AppImage").c_str(), 0600), 0);
        fs::create_symlink(dir_ / "Tavik.AppImage", dir_ / "link.AppImage");
        fs::create_symlink(dir_ / "mount", dir_ / "mount-link");
        fs::create_symlink(dir_ / "mount/usr/bin/tavik-desktop", dir_ / "client-link");
        // A folder whose client is a link to another AppImage's client.
        fs::create_directories(dir_ / "trap/usr/bin");
        fs::create_symlink(dir_ / "other/usr/bin/tavik-desktop", dir_ / "trap/usr/bin/tavik-desktop");
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    void write(const std::string& name, const std::string& contents) {
        fs::create_directories((dir_ / name).parent_path());
        std::ofstream(dir_ / name, std::ios::binary) << contents;
    }

    ScratchFolder scratch_{"/tmp"};
    const fs::path& dir_ = scratch_.path();
};

// Sets an environment variable for one scope and puts the old value back.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~EnvironmentVariable() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST_F(RunningAppImage, OnlyTheClientInAppDirWithARealAppImage) {
    const std::string appimage = path("Tavik.AppImage"), appdir = path("mount");
    const std::string client = path("mount/usr/bin/tavik-desktop");
    struct Case {
        const char* what;
        AppImageStart start;
        bool found;
    };
    const Case cases[] = {
        {"the runtime's start", {appimage, appdir, client}, true},
        {"APPDIR with a trailing slash", {appimage, appdir + "/", client}, true},
        {"a client outside APPDIR", {appimage, appdir, path("other/usr/bin/tavik-desktop")}, false},
        {"a client elsewhere in APPDIR", {appimage, appdir, path("mount/usr/lib/tavik-desktop")}, false},
        {"APPDIR a folder above the client's", {appimage, path(""), client}, false},
        {"APPDIR the root folder", {appimage, "/", client}, false},
        {"no APPDIR", {appimage, "", client}, false},
        {"APPDIR missing", {appimage, path("gone"), client}, false},
        {"APPDIR relative", {appimage, "mount", client}, false},
        {"no APPIMAGE", {"", appdir, client}, false},
        {"APPIMAGE relative", {"Tavik.AppImage", appdir, client}, false},
        {"APPIMAGE missing", {path("gone.AppImage"), appdir, client}, false},
        {"APPIMAGE a text file", {path("notes.txt"), appdir, client}, false},
        {"APPIMAGE an ELF file without the AppImage magic", {path("plain-elf"), appdir, client}, false},
        {"APPIMAGE empty", {path("empty"), appdir, client}, false},
        {"APPIMAGE a folder", {path("folder.AppImage"), appdir, client}, false},
        {"APPIMAGE a FIFO, which must not block", {path("fifo.AppImage"), appdir, client}, false},
        {"APPIMAGE through a symbolic link", {path("link.AppImage"), appdir, client}, true},
        {"APPDIR through a symbolic link", {appimage, path("mount-link"), client}, true},
        {"the client through a symbolic link", {appimage, appdir, path("client-link")}, true},
        {"the client in APPDIR a link to another's",
         {appimage, path("trap"), path("trap/usr/bin/tavik-desktop")},
         false},
    };
    const std::string real = fs::canonical(dir_ / "Tavik.AppImage").string();
    for (const Case& c : cases) {
        auto found = running_appimage(c.start);
        ASSERT_EQ(found.has_value(), c.found) << c.what << (found ? "" : ": " + found.error());
        // The real file, whatever links led to it.
        if (found) {
            EXPECT_EQ(*found, real) << c.what;
        }
    }
}

TEST_F(RunningAppImage, InheritedVariablesDoNotMakeThisProcessAnAppImage) {
    // Another AppImage's runtime exported both to whatever started this test.
    EnvironmentVariable appimage("APPIMAGE", path("Tavik.AppImage"));
    EnvironmentVariable appdir("APPDIR", path("mount"));
    EXPECT_FALSE(running_appimage());
}
