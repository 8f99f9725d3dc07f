// The files of a download: the transfer is written inside a hidden folder of
// our own in the download folder and moved into place when it is complete,
// under a free name, never replacing a file and never deleting one we did not
// create.
//
// The download folder may be one that other users can write (a shared folder
// without the sticky bit): they can rename our partial folder and put a link
// to any folder in its place. So the partial folder is reached by its path
// only once, when it is made; from then on everything goes through the
// descriptors held since then, and the engine is given a path through this
// process's descriptor, which leads to the folder wherever its name went.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/base/unique_fd.h"

namespace tavik::shell {

// The partial folders' names: this prefix and six random characters.
inline constexpr std::string_view partial_folder_prefix = ".tavik-partial-";
// A file of ours in each partial folder: its owner keeps an flock on it while
// the transfer runs, and it records the transfer's file name, so that a later
// start can tell a folder left behind from one in use and knows what to
// remove. A sanitised name never starts with a dot, so it is never this one.
inline constexpr const char* partial_lock_name = ".lock";

// One transfer's partial folder, open from its creation to the end of the
// transfer. Main thread or any one thread at a time.
class PartialDownload {
public:
    // Makes the partial folder in `folder` for a file named `name` (already
    // sanitised). Error: the operating system's text.
    static std::expected<PartialDownload, std::string> create(const std::string& folder,
                                                              const std::string& name);

    PartialDownload(PartialDownload&&) noexcept = default;
    PartialDownload& operator=(PartialDownload&&) noexcept = default;
    // Closes the descriptors; the files stay (discard() removes them). The
    // engine's path is good as long as this lives: keep it until the engine
    // is done with the transfer.
    ~PartialDownload() = default;

    // Where the engine writes the transfer.
    const std::string& engine_path() const { return engine_path_; }
    // The partial folder's name in the download folder, as it was made.
    const std::string& folder_name() const { return folder_name_; }

    // Moves the complete transfer to the download folder under the first free
    // name among `name`, "name (1)", ... and removes the partial folder.
    // Returns the final path. A name taken meanwhile by someone else is
    // skipped, not replaced; a transfer that is not a plain file is refused.
    std::expected<std::string, std::string> place();

    // Removes what the transfer left: the files the client makes in the
    // partial folder, by name, and the folder itself if its name in the
    // download folder still leads to it. Nothing else is touched; again is
    // harmless.
    void discard();

private:
    PartialDownload() = default;

    std::string folder_;  // the download folder's path, for the final path and messages
    std::string name_;
    std::string folder_name_;
    std::string engine_path_;
    UniqueFd folder_fd_;
    UniqueFd dir_fd_;
    UniqueFd lock_fd_;
};

// Opens the folder `folder_name` of `folder_fd` that a mkdirat with mode 0700
// has just made, and makes sure it is that one: a private, empty folder of
// this user's (mode 0700 once opened). Another user who can write the folder
// may have put any folder there under the name meanwhile; such a one is
// refused and left as it is. Error: what was wrong.
std::expected<UniqueFd, std::string> open_new_partial_folder(int folder_fd, const std::string& folder_name);

// Removes, by the names a client makes there, the files in the partial
// folder `dir_fd` that holds the transfer `file_name` (empty: none), then the
// folder from `folder_fd` if `folder_name` there is still this folder.
void remove_partial_folder(int folder_fd, const std::string& folder_name, int dir_fd,
                           const std::string& file_name);

}  // namespace tavik::shell
