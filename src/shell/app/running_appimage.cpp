// Which AppImage this process runs from, trusting APPIMAGE only when it is ours.
#include "shell/app/running_appimage.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "shell/app/appimage_file.h"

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

// A regular file whose head is an x86-64 type-2 AppImage's. Opened without
// blocking, so that a FIFO named by the variable cannot hold the check.
bool is_appimage_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat info;
    std::array<std::uint8_t, appimage_head_size> head;
    const bool is_appimage = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                             ::pread(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
                             is_x86_64_appimage(head);
    ::close(fd);
    return is_appimage;
}

}  // namespace

std::expected<std::string, std::string> running_appimage(const AppImageStart& start) {
    if (!start.appimage.starts_with('/')) return not_running_from("APPIMAGE is not an absolute path");
    if (!start.appdir.starts_with('/')) return not_running_from("APPDIR is not an absolute path");
    const auto appdir = real_path(start.appdir);
    const auto executable = real_path(start.executable);
    if (!appdir || !executable) return not_running_from("APPDIR or the executable cannot be resolved");
    // With APPDIR "/" any client installed in /usr would pass.
    if (*appdir == "/" || *executable != *appdir + std::string(kClientInAppDir))
        return not_running_from("this client is not the one in APPDIR");
    auto appimage = real_path(start.appimage);
    if (!appimage || !is_appimage_file(*appimage))
        return not_running_from("APPIMAGE is not an AppImage file");
    return *std::move(appimage);
}

std::expected<std::string, std::string> running_appimage() {
    const auto variable = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value != nullptr ? value : "");
    };
    return running_appimage(AppImageStart{
        .appimage = variable("APPIMAGE"), .appdir = variable("APPDIR"), .executable = "/proc/self/exe"});
}

}  // namespace tavik::shell
