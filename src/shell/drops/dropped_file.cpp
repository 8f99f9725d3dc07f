// Which dropped files are offered, opened off the main thread.
#include "shell/drops/dropped_file.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shell/base/gobject_ptr.h"

namespace tavik::shell {

namespace {

std::string os_error(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// Not in every kernel's headers.
constexpr unsigned long kConfigFsMagic = 0x62656570;

// File systems whose regular files are views of kernel state, not documents:
// reading one can block, never end, or hand over the client's own secrets.
bool is_kernel_file_system(int fd) {
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0) return true;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
        case EFIVARFS_MAGIC:
        case BPF_FS_MAGIC:
        case PSTOREFS_MAGIC:
        case SELINUX_MAGIC:
        case SMACK_MAGIC:
        case BINFMTFS_MAGIC:
        case kConfigFsMagic:
            return true;
        default:
            return false;
    }
}

// Opens the folder holding the last component of `resolved` (an absolute path
// without links, "." or ".."), one component at a time and following no link.
std::expected<FileDescriptor, std::string> open_parent(const std::string& resolved, std::string& last) {
    FileDescriptor dir(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(os_error("cannot open /", errno));
    std::size_t start = 1;
    for (;;) {
        const std::size_t slash = resolved.find('/', start);
        if (slash == std::string::npos) {
            last = resolved.substr(start);
            return dir;
        }
        const std::string part = resolved.substr(start, slash - start);
        FileDescriptor next(openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return std::unexpected(os_error("its folder changed", errno));
        dir = std::move(next);
        start = slash + 1;
    }
}

}  // namespace

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
}

std::vector<std::string> local_paths(std::string_view uri_list) {
    const std::string text(uri_list);
    std::vector<std::string> paths;
    GStrv uris = g_uri_list_extract_uris(text.c_str());
    for (char** uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
        char* host = nullptr;
        GFreePtr<char> path(g_filename_from_uri(*uri, &host, nullptr));
        GFreePtr<char> owned_host(host);
        const bool local = host == nullptr || std::strcmp(host, "localhost") == 0 ||
                           std::strcmp(host, g_get_host_name()) == 0;
        if (path && local) paths.emplace_back(path.get());
    }
    g_strfreev(uris);
    return paths;
}

std::string type_for_name(const std::string& name) {
    gboolean uncertain = FALSE;
    GFreePtr<char> content_type(g_content_type_guess(name.c_str(), nullptr, 0, &uncertain));
    if (!content_type || uncertain) return {};
    GFreePtr<char> mime(g_content_type_get_mime_type(content_type.get()));
    return mime ? std::string(mime.get()) : std::string();
}

std::expected<std::string, std::string> resolve_dropped_path(const std::string& path) {
    GFreePtr<char> resolved(realpath(path.c_str(), nullptr));
    if (!resolved) return std::unexpected(os_error("cannot resolve it", errno));
    return std::string(resolved.get());
}

std::expected<DroppedFile, std::string> open_resolved_file(const std::string& resolved, std::string name) {
    if (!resolved.starts_with('/') || resolved == "/")
        return std::unexpected(std::string("not a regular file"));
    std::string last;
    auto dir = open_parent(resolved, last);
    if (!dir) return std::unexpected(dir.error());
    // Checked before opening: opening a device or a FIFO can itself have effects.
    struct stat before {};
    if (fstatat(dir->get(), last.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(os_error("cannot inspect it", errno));
    if (!S_ISREG(before.st_mode)) return std::unexpected(std::string("not a regular file"));

    FileDescriptor fd(
        openat(dir->get(), last.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::unexpected(os_error("cannot open it", errno));
    struct stat opened {};
    if (fstat(fd.get(), &opened) != 0) return std::unexpected(os_error("cannot inspect it", errno));
    if (!S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino)
        return std::unexpected(std::string("it changed while it was opened"));
    if (is_kernel_file_system(fd.get())) return std::unexpected(std::string("a file of the kernel's"));
    if (static_cast<std::uint64_t>(opened.st_size) > kMaxDroppedFileSize)
        return std::unexpected(std::string("larger than 1 GiB"));

    DroppedFile file;
    file.fd = std::move(fd);
    file.type = type_for_name(name);
    file.name = std::move(name);
    file.size = static_cast<std::uint64_t>(opened.st_size);
    file.modified_ms =
        static_cast<std::int64_t>(opened.st_mtim.tv_sec) * 1000 + opened.st_mtim.tv_nsec / 1000000;
    return file;
}

std::expected<DroppedFile, std::string> open_dropped_file(const std::string& path) {
    auto resolved = resolve_dropped_path(path);
    if (!resolved) return std::unexpected(resolved.error());
    GFreePtr<char> name(g_filename_display_basename(path.c_str()));
    return open_resolved_file(*resolved, name.get());
}

}  // namespace tavik::shell
