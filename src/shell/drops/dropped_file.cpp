// Which dropped files are offered, opened off the main thread.
#include "shell/drops/dropped_file.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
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

// The kernel's own resolution of a path given by another program, with the
// user's rights and protections, minus the magic links of /proc (whose
// targets need not have any path: /proc/self/fd/N names whatever the client
// has open). Kernels before 5.6 have no openat2: plain open() there.
int open_by_kernel(const std::string& path, int flags) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    return open(path.c_str(), flags);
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

// First a descriptor that only names the file, so a device or a FIFO is
// refused before anything opens it (opening one can itself have effects);
// then that very file opened for reading through it, not through its path
// again, which another program could have changed meanwhile.
std::expected<DroppedFile, std::string> open_dropped_file(const std::string& path) {
    FileDescriptor named(open_by_kernel(path, O_PATH | O_CLOEXEC));
    if (!named) return std::unexpected(os_error("cannot open it", errno));
    struct stat found {};
    if (fstat(named.get(), &found) != 0) return std::unexpected(os_error("cannot inspect it", errno));
    if (!S_ISREG(found.st_mode)) return std::unexpected(std::string("not a regular file"));
    if (is_kernel_file_system(named.get())) return std::unexpected(std::string("a file of the kernel's"));

    const std::string self = "/proc/self/fd/" + std::to_string(named.get());
    FileDescriptor fd(open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return std::unexpected(os_error("cannot open it", errno));
    struct stat opened {};
    if (fstat(fd.get(), &opened) != 0) return std::unexpected(os_error("cannot inspect it", errno));
    if (!S_ISREG(opened.st_mode) || opened.st_dev != found.st_dev || opened.st_ino != found.st_ino)
        return std::unexpected(std::string("it changed while it was opened"));
    if (static_cast<std::uint64_t>(opened.st_size) > kMaxDroppedFileSize)
        return std::unexpected(std::string("larger than 1 GiB"));

    GFreePtr<char> name(g_filename_display_basename(path.c_str()));
    DroppedFile file;
    file.fd = std::move(fd);
    file.name = name.get();
    file.type = type_for_name(file.name);
    file.size = static_cast<std::uint64_t>(opened.st_size);
    file.modified_ms =
        static_cast<std::int64_t>(opened.st_mtim.tv_sec) * 1000 + opened.st_mtim.tv_nsec / 1000000;
    file.device = opened.st_dev;
    return file;
}

std::optional<std::uint64_t> memory_for_drops(std::string_view meminfo) {
    constexpr std::string_view kField = "MemAvailable:";
    for (std::size_t at = 0; at < meminfo.size();) {
        std::size_t end = meminfo.find('\n', at);
        if (end == std::string_view::npos) end = meminfo.size();
        std::string_view line = meminfo.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with(kField)) continue;
        line.remove_prefix(kField.size());
        while (line.starts_with(' '))
            line.remove_prefix(1);
        std::uint64_t kibibytes = 0;
        const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), kibibytes);
        if (error != std::errc() || std::string_view(rest, line.data() + line.size()) != " kB")
            return std::nullopt;
        return kibibytes * 1024 / 2;
    }
    return std::nullopt;
}

std::expected<std::string, std::string> read_dropped_piece(int fd, std::uint64_t offset, std::size_t length) {
    std::string piece(length, '\0');
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = pread(fd, piece.data() + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error("cannot read it", errno));
        if (n == 0) return std::unexpected(std::string("it was cut short while it was read"));
        got += static_cast<std::size_t>(n);
    }
    return piece;
}

}  // namespace tavik::shell
