// A download's partial folder and the move of the finished file to its name.
#include "shell/downloads/download_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "shell/downloads/download_name.h"

namespace tavik::shell {

namespace {

// Enough for any folder a person keeps; past it the download fails rather
// than looping for ever.
constexpr unsigned kMaxNumberedNames = 10000;
constexpr unsigned kMaxFolderAttempts = 100;
// The engine first creates the file empty, writes the transfer beside it
// under this suffix and moves it onto the file when it is complete.
constexpr std::string_view kEngineSuffix = ".wkdownload";

std::string os_error(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string random_folder_name() {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Guessing it gains nothing (a taken name is skipped, the folder is
    // checked once made); it only keeps two clients from meeting.
    std::array<unsigned char, 6> bytes{};
    if (getrandom(bytes.data(), bytes.size(), GRND_NONBLOCK) != static_cast<ssize_t>(bytes.size())) {
        static unsigned counter = 0;
        const auto seed =
            static_cast<unsigned long long>(time(nullptr)) * 1000003u + getpid() * 7919u + ++counter;
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<unsigned char>(seed >> (8 * i));
    }
    std::string name(partial_folder_prefix);
    for (unsigned char byte : bytes)
        name += kAlphabet[byte % kAlphabet.size()];
    return name;
}

// True when the folder `dir_fd` holds no entry; false too when it cannot be read.
bool is_empty_folder(int dir_fd) {
    // A description of its own: reading moves the offset, which `dir_fd` shares with its copies.
    UniqueFd own(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* listing = own ? fdopendir(own.get()) : nullptr;
    if (listing == nullptr) return false;
    own.release();  // the listing owns it now
    bool empty = true;
    while (const dirent* entry = readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    closedir(listing);
    return empty;
}

// Removes `name` from `dir_fd` if it is still the file `created` (someone who
// can write that folder may have put another file there meanwhile).
void unlink_if_same(int dir_fd, const std::string& name, const struct stat& created, int flags) {
    struct stat there {};
    if (fstatat(dir_fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && same_file(there, created)) {
        unlinkat(dir_fd, name.c_str(), flags);
    }
}

// For file systems without hard links: a copy of the open file `in` into a
// file created exclusively. 0 or an errno value; EEXIST when `to` is taken.
int copy_no_replace(int in, int to_dir, const std::string& to) {
    UniqueFd out(openat(to_dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) return errno;
    struct stat created {};
    if (fstat(out.get(), &created) != 0) return errno;
    char buffer[65536];
    int error = 0;
    for (off_t offset = 0;;) {
        const ssize_t got = pread(in, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got < 0) error = errno;
            break;
        }
        offset += got;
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
    if (error != 0) unlink_if_same(to_dir, to, created, 0);
    return error;
}

// Moves `from` in `from_dir` (the open file `file`) to `to` in `to_dir`
// unless `to` exists. 0 or an errno value.
int move_no_replace(int from_dir, const std::string& from, int file, int to_dir, const std::string& to) {
    if (renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int error = errno;
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return error;
    // The file system cannot refuse to replace in a rename; link() can.
    if (linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) == 0) return 0;
    if (errno == EPERM || errno == EXDEV || errno == ENOTSUP) return copy_no_replace(file, to_dir, to);
    return errno;
}

}  // namespace

void remove_partial_folder(int folder_fd, const std::string& folder_name, int dir_fd,
                           const std::string& file_name) {
    if (dir_fd < 0) return;
    std::array<std::string, 2> transfer_files;
    if (!file_name.empty()) transfer_files = {file_name, file_name + std::string(kEngineSuffix)};
    const auto remove_transfer_files = [&] {
        for (const std::string& name : transfer_files) {
            if (!name.empty()) unlinkat(dir_fd, name.c_str(), 0);
        }
    };
    remove_transfer_files();
    unlinkat(dir_fd, partial_lock_name, 0);
    struct stat ours {};
    if (folder_fd < 0 || fstat(dir_fd, &ours) != 0) return;
    // The engine may still create its file while a cancelled transfer is
    // being removed: that one goes too, once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        unlink_if_same(folder_fd, folder_name, ours, AT_REMOVEDIR);
        if (fstat(dir_fd, &ours) != 0 || ours.st_nlink == 0) return;
        remove_transfer_files();
    }
}

std::expected<UniqueFd, std::string> open_new_partial_folder(int folder_fd, const std::string& folder_name) {
    UniqueFd dir(openat(folder_fd, folder_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat made {};
    if (!dir || fstat(dir.get(), &made) != 0) return std::unexpected(os_error("cannot open it", errno));
    // Between the mkdir and the open another user who can write the download
    // folder may have renamed any folder there to this name, a folder of the
    // user's among them: only one that is exactly what the mkdir made is
    // taken, so that removing the transfer's names in it later never meets a
    // file of the user's. Nothing in a refused one is touched.
    // A mkdir with mode 0700 never gives group or other bits, whatever the
    // umask or default ACL (a setgid download folder adds only its setgid).
    if (made.st_uid != geteuid() || (made.st_mode & 0077) != 0 || !is_empty_folder(dir.get())) {
        return std::unexpected("the new folder was replaced");
    }
    // A umask that takes the owner's own bits.
    if ((made.st_mode & 07777) != 0700 && fchmod(dir.get(), 0700) != 0) {
        return std::unexpected(os_error("cannot open it", errno));
    }
    return dir;
}

std::expected<PartialDownload, std::string> PartialDownload::create(const std::string& folder,
                                                                    const std::string& name) {
    PartialDownload partial;
    partial.folder_ = folder;
    partial.name_ = name;
    // The download folder itself is the user's choice: a link there is followed.
    partial.folder_fd_.reset(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!partial.folder_fd_) return std::unexpected(os_error("cannot write in " + folder, errno));
    for (unsigned attempt = 0;; ++attempt) {
        partial.folder_name_ = random_folder_name();
        if (mkdirat(partial.folder_fd_.get(), partial.folder_name_.c_str(), 0700) == 0) break;
        if (errno != EEXIST || attempt + 1 == kMaxFolderAttempts) {
            return std::unexpected(os_error("cannot write in " + folder, errno));
        }
    }
    auto opened = open_new_partial_folder(partial.folder_fd_.get(), partial.folder_name_);
    if (!opened) return std::unexpected("cannot write in " + folder + ": " + opened.error());
    partial.dir_fd_ = std::move(*opened);
    struct stat made {};
    if (fstat(partial.dir_fd_.get(), &made) != 0)
        return std::unexpected(os_error("cannot write in " + folder, errno));
    const auto fail = [&](const std::string& reason) {
        partial.discard();
        return std::unexpected(reason);
    };

    partial.lock_fd_.reset(openat(partial.dir_fd_.get(), partial_lock_name,
                                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!partial.lock_fd_) return fail(os_error("cannot write in " + folder, errno));
    // Blocks only while a starting client looks at the new folder: it lets go
    // when it finds no name recorded yet.
    while (flock(partial.lock_fd_.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return fail(os_error("cannot lock in " + folder, errno));
    }
    if (write(partial.lock_fd_.get(), name.data(), name.size()) != static_cast<ssize_t>(name.size())) {
        return fail(os_error("cannot write in " + folder, errno));
    }

    // The engine runs in another process: it reaches our descriptor through
    // this process's entry in /proc.
    const std::string through_fd =
        "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(partial.dir_fd_.get());
    struct stat seen {};
    if (stat(through_fd.c_str(), &seen) != 0 || !same_file(seen, made)) {
        return fail("cannot write in " + folder + ": /proc does not show this process's folders");
    }
    partial.engine_path_ = through_fd + "/" + name;
    return partial;
}

std::expected<std::string, std::string> PartialDownload::place() {
    // Only a plain file of the transfer's name goes into the download folder.
    UniqueFd file(openat(dir_fd_.get(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return std::unexpected(os_error("cannot save " + name_, errno));
    struct stat info {};
    if (fstat(file.get(), &info) != 0) return std::unexpected(os_error("cannot save " + name_, errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected("cannot save " + name_ + ": not a plain file");
    for (unsigned number = 0; number < kMaxNumberedNames; ++number) {
        const std::string target = numbered_download_name(name_, number);
        const int error = move_no_replace(dir_fd_.get(), name_, file.get(), folder_fd_.get(), target);
        if (error == EEXIST) continue;
        if (error != 0) return std::unexpected(os_error("cannot save " + name_, error));
        discard();
        return folder_ + "/" + target;
    }
    return std::unexpected("cannot save " + name_ + ": every free name is taken");
}

void PartialDownload::discard() {
    remove_partial_folder(folder_fd_.get(), folder_name_, dir_fd_.get(), name_);
}

}  // namespace tavik::shell
