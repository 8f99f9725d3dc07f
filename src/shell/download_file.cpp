#include "shell/download_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "shell/download_name.h"

namespace tavik::shell {

namespace {

// Enough for any folder a person keeps; past it the download fails rather
// than looping for ever.
constexpr unsigned kMaxNumberedNames = 10000;
constexpr const char* kPartialPattern = "/.tavik-partial-XXXXXX";

std::string os_error(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// For file systems without hard links: a copy into a file created
// exclusively. 0 or an errno value; EEXIST when `to` is taken.
int copy_no_replace(const std::string& from, const std::string& to) {
    Fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return errno;
    Fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (out.get() < 0) return errno;
    char buffer[65536];
    int error = 0;
    for (;;) {
        const ssize_t got = read(in.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got < 0) error = errno;
            break;
        }
        for (ssize_t done = 0; done < got && error == 0;) {
            const ssize_t put = write(out.get(), buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) error = errno;
            done += put > 0 ? put : 0;
        }
        if (error != 0) break;
    }
    if (error == 0 && close(out.release()) != 0) error = errno;
    // The half-written copy is ours: we created it a moment ago.
    if (error != 0) unlink(to.c_str());
    if (error == 0) unlink(from.c_str());
    return error;
}

// Moves `from` to `to` unless `to` exists. 0 or an errno value.
int move_no_replace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int error = errno;
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return error;
    // The file system cannot refuse to replace in a rename; link() can.
    if (link(from.c_str(), to.c_str()) == 0) {
        unlink(from.c_str());
        return 0;
    }
    if (errno == EPERM || errno == EXDEV || errno == ENOTSUP) return copy_no_replace(from, to);
    return errno;
}

}  // namespace

std::expected<PartialDownload, std::string> make_partial_download(const std::string& folder,
                                                                  const std::string& name) {
    std::string dir = folder + kPartialPattern;
    if (mkdtemp(dir.data()) == nullptr) return std::unexpected(os_error("cannot write in " + folder, errno));
    return PartialDownload{dir, dir + "/" + name};
}

std::expected<std::string, std::string> place_download(const PartialDownload& partial,
                                                       const std::string& folder, const std::string& name) {
    for (unsigned number = 0; number < kMaxNumberedNames; ++number) {
        const std::string target = folder + "/" + numbered_download_name(name, number);
        const int error = move_no_replace(partial.path, target);
        if (error == EEXIST) continue;
        if (error != 0) return std::unexpected(os_error("cannot save " + name, error));
        rmdir(partial.dir.c_str());
        return target;
    }
    return std::unexpected("cannot save " + name + ": every free name is taken");
}

void discard_partial_download(const PartialDownload& partial) {
    if (partial.dir.empty()) return;
    // Everything in the folder was written for this transfer; sub-folders are
    // never made there, so only files are removed.
    if (DIR* dir = opendir(partial.dir.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string_view entry_name = entry->d_name;
            if (entry_name == "." || entry_name == "..") continue;
            unlinkat(dirfd(dir), entry->d_name, 0);
        }
        closedir(dir);
    }
    rmdir(partial.dir.c_str());
}

}  // namespace tavik::shell
