/*
 * Tests running_appimage and exec_installed. running_appimage decides from APPIMAGE, APPDIR, the
 * running executable and the file the runtime ran whether this process is the client started from
 * a real AppImage. exec_installed runs a newly installed file and puts the old one back when the
 * kernel refuses it. A fixture lays out a scratch folder under /tmp with a mount folder, other
 * AppImages, files that are no AppImage, a FIFO and symbolic links. Each case gives the inputs and
 * the expected outcome.
 */
#include "shell/app/running_appimage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "appimage_fixture.h"
#include "scratch_folder.h"

using tavik::shell::AppImageStart;
using tavik::shell::FileIdentity;
using tavik::shell::InstalledAppImage;
using tavik::shell::running_appimage;
using tavik::shell::UniqueFd;

namespace {

namespace fs = std::filesystem;

class RunningAppImage : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty path means the scratch folder could not be made; without this stop, dir_ / name
        // would be a relative path and the writes would land in the current folder.
        ASSERT_FALSE(dir_.empty());
        // The runtime's folder for this start and another AppImage's.
        write("mount/usr/bin/tavik-desktop", "client");
        write("mount/usr/lib/tavik-desktop", "client");
        write("other/usr/bin/tavik-desktop", "another client");
        write("Tavik.AppImage", appimage_bytes("image"));
        write("Other.AppImage", appimage_bytes("another program's image"));
        // The text is long enough to be read as a header, so a refusal comes from its content, not
        // its length.
        write("notes.txt", "not an AppImage at all, but long enough to hold a header");
        std::string plain_elf = appimage_bytes("image");
        // Blanking bytes 8 to 10 removes the AppImage magic and leaves a valid x86-64 ELF header.
        plain_elf.replace(8, 3, std::string(3, '\0'));
        write("plain-elf", plain_elf);
        write("empty", "");
        fs::create_directory(dir_ / "folder.AppImage");
        // Opening a FIFO for reading waits for a writer, so the case using it shows that
        // running_appimage returns instead of hanging.
        ASSERT_EQ(mkfifo(path("fifo.AppImage").c_str(), 0600), 0);
        fs::create_symlink(dir_ / "Tavik.AppImage", dir_ / "link.AppImage");
        fs::create_symlink(dir_ / "mount", dir_ / "mount-link");
        fs::create_symlink(dir_ / "mount/usr/bin/tavik-desktop", dir_ / "client-link");
        // A folder whose client is a link to another AppImage's client.
        fs::create_directories(dir_ / "trap/usr/bin");
        // trap has the right layout, but its client resolves into other, so once links are
        // followed the client lies outside APPDIR.
        fs::create_symlink(dir_ / "other/usr/bin/tavik-desktop", dir_ / "trap/usr/bin/tavik-desktop");
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    void write(const std::string& name, const std::string& contents) {
        fs::create_directories((dir_ / name).parent_path());
        std::ofstream(dir_ / name, std::ios::binary) << contents;
    }

    // scratch_ is declared before dir_, so it is built first; dir_ binds to its path, which stays
    // empty if the folder could not be made.
    ScratchFolder scratch_{"/tmp"};
    const fs::path& dir_ = scratch_.path();
};

// Sets an environment variable for one scope and puts the old value back.
class EnvironmentVariable {
public:
    // The old value is saved before it is overwritten, so the destructor can tell a variable that
    // was unset from one set to an empty string.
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
    // name_ points at the caller's string, which must outlive this object; the literals used here
    // do.
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST_F(RunningAppImage, OnlyTheClientInAppDirWithARealAppImage) {
    const std::string appimage = path("Tavik.AppImage"), appdir = path("mount");
    const std::string client = path("mount/usr/bin/tavik-desktop");
    struct Case {
        const char* what;
        std::array<std::string, 3> variables;  // APPIMAGE, APPDIR, the executable
        bool found;
        // The file the runtime runs; the AppImage unless given.
        std::string runtime = {};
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
        // Another program's AppImage put at the path while the client started.
        {"APPIMAGE another file than the runtime's",
         {appimage, appdir, client},
         false,
         path("Other.AppImage")},
        {"no runtime to compare with", {appimage, appdir, client}, false, path("gone")},
    };
    // The expected path and identity come from the canonical target, so cases that go through
    // links must report the file itself, not the link.
    const std::string real = fs::canonical(dir_ / "Tavik.AppImage").string();
    struct stat info;
    ASSERT_EQ(stat(real.c_str(), &info), 0);
    for (const Case& c : cases) {
        const auto& [appimage_variable, appdir_variable, executable] = c.variables;
        // An empty runtime in a case falls back to the APPIMAGE value, so only the last two cases
        // give a runtime file that differs from APPIMAGE.
        auto found = running_appimage(AppImageStart{.appimage = appimage_variable,
                                                    .appdir = appdir_variable,
                                                    .executable = executable,
                                                    .runtime = c.runtime.empty() ? appimage : c.runtime});
        ASSERT_EQ(found.has_value(), c.found) << c.what << (found ? "" : ": " + found.error());
        // The real file, whatever links led to it.
        if (found) {
            EXPECT_EQ(found->path, real) << c.what;
            // FileIdentity is the device and inode pair from stat, which matches the same file
            // whatever name led to it.
            EXPECT_EQ(found->identity, (FileIdentity{info.st_dev, info.st_ino})) << c.what;
        }
    }
}

TEST_F(RunningAppImage, InheritedVariablesDoNotMakeThisProcessAnAppImage) {
    // Another AppImage's runtime exported both to whatever started this test.
    EnvironmentVariable appimage("APPIMAGE", path("Tavik.AppImage"));
    EnvironmentVariable appdir("APPDIR", path("mount"));
    // Both variables point at a valid layout, yet the form with no arguments must still refuse,
    // since this test executable is neither the client in mount nor a file that a runtime ran.
    EXPECT_FALSE(running_appimage());
}

namespace {

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// O_PATH with O_NOFOLLOW gives a handle on the file itself without opening its contents;
// InstalledAppImage holds file and previous this way.
UniqueFd open_path(const fs::path& file) {
    return UniqueFd(open(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

FileIdentity identity(const fs::path& file) {
    struct stat info;
    EXPECT_EQ(stat(file.c_str(), &info), 0) << file;
    return {info.st_dev, info.st_ino};
}

}  // namespace

TEST_F(RunningAppImage, ARestartTheKernelRefusesPutsTheOldFileBackAndStartsIt) {
    // The folder after an update: the new file under the name, the old one
    // (a program that ends with 0) kept under a hidden one.
    fs::copy_file("/bin/true", dir_ / "old-program");
    // The copy of /bin/true serves as the old program and exits with 0, so the exit status shows
    // which file ran.
    const std::string old_program = read(dir_ / "old-program");
    struct Case {
        const char* what;
        std::string new_file;  // copied from this program, or these bytes
        bool starts;
    };
    const Case cases[] = {
        {"a new file that starts", "/bin/sh", true},
        {"a new file the kernel refuses", appimage_bytes(std::string(200, '\0')), false},
    };
    for (const Case& c : cases) {
        const fs::path name = dir_ / "Tavik.AppImage", backup = dir_ / ".Tavik.AppImage.update-a1b2c3";
        // The backup is written again on each pass, because a start leaves it in place and a
        // refusal moves it back under the name.
        fs::copy_file(dir_ / "old-program", backup, fs::copy_options::overwrite_existing);
        if (c.starts) {
            fs::copy_file(c.new_file, name, fs::copy_options::overwrite_existing);
        } else {
            write("Tavik.AppImage", c.new_file);
        }
        // A file made by write() has no execute bit, so the permissions are set for both cases.
        fs::permissions(name, fs::perms::owner_all);
        const std::string new_file = read(name);
        // folder, name and backup locate both files inside the directory through its descriptor,
        // and identity is taken from the new file just written.
        InstalledAppImage installed{
            .path = name.string(),
            .folder = UniqueFd(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
            .name = "Tavik.AppImage",
            .file = open_path(name),
            .identity = identity(name),
            .backup = backup.filename().string(),
            .previous = open_path(backup)};
        // exec_installed replaces the process, so it runs in a child; _exit(100) marks a return
        // from it, which neither case expects.
        const pid_t child = fork();
        if (child == 0) {
            // The shell exits with 7 here; the old program with 0.
            char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("exit 7"),
                            nullptr};
            // argv runs the shell with exit 7, and the old program exits with 0 whatever its
            // arguments, so a status of 7 or 0 shows which file ran.
            tavik::shell::exec_installed(installed, argv);
            _exit(100);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(status), c.starts ? 7 : 0) << c.what;
        // Started, the new file stays with the backup beside it (the next
        // client removes that); refused, the old file is back and the new
        // one gone.
        EXPECT_TRUE(read(name) == (c.starts ? new_file : old_program)) << c.what;
        EXPECT_EQ(fs::exists(backup), c.starts) << c.what;
    }
}
