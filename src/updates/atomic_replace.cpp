// Replacing the running AppImage so that its name always holds the old or the
// new whole file, and never anything that took its place meanwhile.
#include "updates/atomic_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "shell/base/random_hex.h"

namespace tavik::updates {

namespace {

using shell::FileIdentity;
using shell::UniqueFd;

// Hidden, beside the file, with 6 random characters: a new file while it is
// written, the old file once the new one is in place.
constexpr std::size_t kSuffixSize = 6;

std::string hidden_prefix(const std::string& name) {
    return "." + name + ".update-";
}

std::string errno_text() {
    return std::strerror(errno);
}

std::unexpected<ReplaceFailure> failure(const std::string& what) {
    return std::unexpected(ReplaceFailure{what + ": " + errno_text()});
}

std::unexpected<ReplaceFailure> moved(const std::string& name) {
    return std::unexpected(ReplaceFailure{
        name + " was moved or replaced since Tavik started; what is there now was left as it is", true});
}

struct NewFile {
    UniqueFd fd;
    std::string name;
};

// A new hidden file beside `name`, created exclusively: nothing already there
// is ever reused, whatever it is.
std::expected<NewFile, std::string> create_beside(int folder, const std::string& name) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string candidate = hidden_prefix(name) + shell::random_hex(kSuffixSize / 2);
        UniqueFd fd(
            ::openat(folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) return NewFile{std::move(fd), std::move(candidate)};
        if (errno != EEXIST) return std::unexpected(errno_text());
    }
    return std::unexpected(std::string("no free name"));
}

// Removes the new file unless it went into place; only while its name still
// holds it (a failed exchange back could have left another file there).
class NewFileRemoval {
public:
    NewFileRemoval(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
    ~NewFileRemoval() {
        if (name_.empty()) return;
        auto found = shell::regular_file_at(folder_, name_);
        if (!identity_ || (found && *found == *identity_)) ::unlinkat(folder_, name_.c_str(), 0);
    }
    NewFileRemoval(const NewFileRemoval&) = delete;
    NewFileRemoval& operator=(const NewFileRemoval&) = delete;
    void written(FileIdentity identity) { identity_ = identity; }
    void cancel() { name_.clear(); }

private:
    int folder_;
    std::string name_;
    std::optional<FileIdentity> identity_;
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

}  // namespace

void remove_leftovers(int folder, const std::string& name) {
    DIR* dir = ::fdopendir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir == nullptr) return;
    const std::string prefix = hidden_prefix(name);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view entry_name(entry->d_name);
        if (entry_name.size() == prefix.size() + kSuffixSize && entry_name.starts_with(prefix))
            ::unlinkat(folder, entry->d_name, 0);
    }
    ::closedir(dir);
}

std::expected<void, std::string> can_replace_in(int folder, const std::string& name) {
    auto probe = create_beside(folder, name);
    if (!probe) return std::unexpected(probe.error());
    ::unlinkat(folder, probe->name.c_str(), 0);
    return {};
}

std::expected<Replacement, ReplaceFailure> replace_file_atomically(int folder, const std::string& name,
                                                                   FileIdentity expected,
                                                                   std::span<const std::uint8_t> contents,
                                                                   bool exchange) {
    // The old file held by a descriptor: the restart can go back to it
    // whatever its names are by then.
    UniqueFd previous(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat old_file;
    if (!previous || ::fstat(previous.get(), &old_file) != 0 || !S_ISREG(old_file.st_mode) ||
        shell::identity_of(old_file) != expected)
        return moved(name);

    remove_leftovers(folder, name);
    auto created = create_beside(folder, name);
    if (!created)
        return std::unexpected(
            ReplaceFailure{"cannot create a file beside " + name + ": " + created.error()});
    NewFileRemoval removal(folder, created->name);
    struct stat written;
    if (::fchmod(created->fd.get(), old_file.st_mode & 07777) != 0)
        return failure("cannot set the file mode");
    if (!write_all(created->fd.get(), contents)) return failure("cannot write the new file");
    if (::fsync(created->fd.get()) != 0) return failure("cannot sync the new file");
    if (::fstat(created->fd.get(), &written) != 0) return failure("cannot read the new file");
    removal.written(shell::identity_of(written));
    // close() can report a late write error; it is part of the outcome. The
    // kernel starts no file that is open for writing.
    if (::close(created->fd.release()) != 0) return failure("cannot close the new file");
    UniqueFd file(::openat(folder, created->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat reopened;
    if (!file || ::fstat(file.get(), &reopened) != 0 ||
        shell::identity_of(reopened) != shell::identity_of(written))
        return std::unexpected(ReplaceFailure{"the new file was replaced while it was written"});

    // Where the file system cannot exchange, the old file is kept through a
    // second name instead.
    auto placed = shell::put_in_place(folder, created->name, name, expected,
                                      hidden_prefix(name) + shell::random_hex(kSuffixSize / 2), exchange);
    if (!placed) {
        auto now = shell::regular_file_at(folder, name);
        if (!now || *now != expected) return moved(name);
        return std::unexpected(ReplaceFailure{placed.error()});
    }
    removal.cancel();

    // The new file is in place now; a folder that cannot be synced (some file
    // systems refuse fsync on folders) does not undo that.
    ::fsync(folder);
    return Replacement{std::move(file), shell::identity_of(written), *std::move(placed), std::move(previous)};
}

}  // namespace tavik::updates
