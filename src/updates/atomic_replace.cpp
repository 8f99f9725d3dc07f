// Replacing a file so that its path always holds the old or the new whole file.
#include "updates/atomic_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace tavik::updates {

namespace {

std::unexpected<std::string> failure(const std::string& what) {
    return std::unexpected(what + ": " + std::strerror(errno));
}

// Closes a descriptor on every path out.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // close() can report a late write error; it is part of the outcome.
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

private:
    int fd_;
};

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::string& path() const { return path_; }
    void keep() { path_.clear(); }

private:
    std::string path_;
};

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

// A replacement killed while writing (SIGKILL, power loss) leaves its
// temporary file behind; the next one removes such leftovers of this file.
void remove_leftovers(const std::string& directory, const std::string& prefix) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view entry_name(entry->d_name);
        if (entry_name.size() == prefix.size() + 6 && entry_name.starts_with(prefix))
            ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

}  // namespace

std::expected<void, std::string> replace_file_atomically(const std::string& path,
                                                         std::span<const std::uint8_t> contents) {
    struct stat old_file;
    if (::stat(path.c_str(), &old_file) != 0) return failure("cannot read " + path);
    if (!S_ISREG(old_file.st_mode)) return std::unexpected(path + " is not a regular file");

    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

    const std::string prefix = "." + name + ".update-";
    remove_leftovers(directory, prefix);
    // mkostemp creates with O_EXCL, so nothing already there is ever reused.
    std::string pattern = directory + "/" + prefix + "XXXXXX";
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return failure("cannot create a file in " + directory);
    TemporaryFile temporary(pattern);
    Descriptor file(fd);

    if (::fchmod(file.get(), old_file.st_mode & 07777) != 0) return failure("cannot set the file mode");
    if (!write_all(file.get(), contents)) return failure("cannot write the new file");
    if (::fsync(file.get()) != 0) return failure("cannot sync the new file");
    if (!file.close()) return failure("cannot close the new file");
    if (::rename(temporary.path().c_str(), path.c_str()) != 0) return failure("cannot replace " + path);
    temporary.keep();

    // The new file is in place now; a directory that cannot be synced (some
    // file systems refuse fsync on directories) does not undo that.
    Descriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return {};
}

}  // namespace tavik::updates
