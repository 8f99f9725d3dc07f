// Removing partial folders an earlier run left behind.
#include "shell/downloads/download_leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "shell/base/unique_fd.h"
#include "shell/downloads/download_file.h"
#include "shell/downloads/download_name.h"

namespace tavik::shell {

namespace {

constexpr std::size_t kRandomPartBytes = 6;

std::vector<std::string> partial_folder_names(int folder_fd) {
    std::vector<std::string> names;
    UniqueFd copy(fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
    DIR* listing = copy ? fdopendir(copy.get()) : nullptr;
    if (listing == nullptr) return names;
    copy.release();  // the listing owns it now
    while (const dirent* entry = readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with(partial_folder_prefix) &&
            name.size() == partial_folder_prefix.size() + kRandomPartBytes) {
            names.emplace_back(name);
        }
    }
    closedir(listing);
    return names;
}

// The transfer's name that the lock file records, once its lock is ours; empty
// when the folder is not one to remove.
std::string locked_transfer_name(int dir_fd, UniqueFd& lock) {
    lock.reset(openat(dir_fd, partial_lock_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!lock || fstat(lock.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid())
        return {};
    // Held: its client is running.
    if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return {};
    char buffer[max_download_name_bytes + 1];
    const ssize_t got = pread(lock.get(), buffer, sizeof buffer, 0);
    if (got <= 0) return {};  // none yet: a client is making this folder right now
    std::string name(buffer, static_cast<std::size_t>(got));
    // Only a name a client could have recorded.
    if (sanitize_download_name(name) != name) return {};
    return name;
}

}  // namespace

void remove_leftover_partial_downloads(const std::string& folder) {
    UniqueFd folder_fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd) return;
    for (const std::string& folder_name : partial_folder_names(folder_fd.get())) {
        UniqueFd dir(openat(folder_fd.get(), folder_name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info {};
        if (!dir || fstat(dir.get(), &info) != 0 || info.st_uid != geteuid() ||
            (info.st_mode & 07777) != 0700) {
            continue;
        }
        UniqueFd lock;
        const std::string transfer = locked_transfer_name(dir.get(), lock);
        if (transfer.empty()) continue;
        remove_partial_folder(folder_fd.get(), folder_name, dir.get(), transfer);
    }
}

}  // namespace tavik::shell
