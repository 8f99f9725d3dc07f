// Which AppImage this process runs from, trusting APPIMAGE only when it is
// the runtime's own file; and the restart into an installed update.
#include "shell/app/running_appimage.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace tavik::shell {

namespace {

// Where the AppImage's AppRun finds the client.
constexpr std::string_view kClientInAppDir = "/usr/bin/tavik-desktop";

std::optional<std::string> real_path(const std::string& path) {
    std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

std::unexpected<std::string> not_running_from(const std::string& why) {
    return std::unexpected("not running from an AppImage: " + why);
}

// The identity of the regular file at `path` whose head is an x86-64 type-2
// AppImage's. Opened without following a last link and without blocking, so
// that a FIFO named by the variable cannot hold the check.
std::optional<FileIdentity> appimage_file(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat info;
    std::array<std::uint8_t, appimage_head_size> head;
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        ::pread(fd.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()) ||
        !is_x86_64_appimage(head))
        return std::nullopt;
    return identity_of(info);
}

std::mutex installed_mutex;
std::optional<InstalledAppImage> installed_appimage;

int exec_file(int fd, char* const argv[]) {
    return ::execveat(fd, "", argv, environ, AT_EMPTY_PATH);
}

}  // namespace

std::expected<RunningAppImage, std::string> running_appimage(const AppImageStart& start) {
    if (!start.appimage.starts_with('/')) return not_running_from("APPIMAGE is not an absolute path");
    if (!start.appdir.starts_with('/')) return not_running_from("APPDIR is not an absolute path");
    const auto appdir = real_path(start.appdir);
    const auto executable = real_path(start.executable);
    if (!appdir || !executable) return not_running_from("APPDIR or the executable cannot be resolved");
    // With APPDIR "/" any client installed in /usr would pass.
    if (*appdir == "/" || *executable != *appdir + std::string(kClientInAppDir))
        return not_running_from("this client is not the one in APPDIR");
    auto appimage = real_path(start.appimage);
    const auto identity = appimage ? appimage_file(*appimage) : std::nullopt;
    if (!identity) return not_running_from("APPIMAGE is not an AppImage file");
    // The kernel ties the runtime's executable to the file it runs, whatever
    // has come to the path since: another program's AppImage put there while
    // this client started is not this client's.
    struct stat runtime;
    if (::stat(start.runtime.c_str(), &runtime) != 0 || identity_of(runtime) != *identity)
        return not_running_from("APPIMAGE is not the file its runtime runs");
    return RunningAppImage{*std::move(appimage), *identity};
}

std::expected<RunningAppImage, std::string> running_appimage() {
    const auto variable = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value != nullptr ? value : "");
    };
    const pid_t parent = ::getppid();
    auto found = running_appimage(AppImageStart{.appimage = variable("APPIMAGE"),
                                                .appdir = variable("APPDIR"),
                                                .executable = "/proc/self/exe",
                                                .runtime = "/proc/" + std::to_string(parent) + "/exe"});
    // A parent that ended during the check may have left its number to
    // another process; this one has another parent by then.
    if (found && ::getppid() != parent) return not_running_from("its runtime has ended");
    return found;
}

void restart_into(InstalledAppImage installed) {
    std::lock_guard lock(installed_mutex);
    installed_appimage = std::move(installed);
}

std::optional<InstalledAppImage> take_installed_appimage() {
    std::lock_guard lock(installed_mutex);
    return std::exchange(installed_appimage, std::nullopt);
}

void exec_installed(InstalledAppImage& installed, char* const argv[]) {
    exec_file(installed.file.get(), argv);
    std::fprintf(stderr, "Tavik could not start its update (%s); it starts the version before it again.\n",
                 std::strerror(errno));
    if (!installed.backup.empty()) {
        auto displaced =
            put_in_place(installed.folder.get(), installed.backup, installed.name, installed.identity, "");
        // After an exchange the refused file is under the backup's name.
        if (displaced && !displaced->empty()) ::unlinkat(installed.folder.get(), displaced->c_str(), 0);
    }
    exec_file(installed.previous.get(), argv);
}

void exec_again() {
    if (auto appimage = running_appimage()) {
        // Through a descriptor of the file found the same, not by its path again.
        UniqueFd file(::open(appimage->path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat info;
        if (file && ::fstat(file.get(), &info) == 0 && identity_of(info) == appimage->identity) {
            char* argv[] = {appimage->path.data(), nullptr};
            exec_file(file.get(), argv);
        }
    }
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<std::size_t>(n) : 0);
    char* argv[] = {path.data(), nullptr};
    ::execv(path.c_str(), argv);
}

}  // namespace tavik::shell
