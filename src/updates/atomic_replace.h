// Replacing the running AppImage in its folder so that its name always holds
// the whole old file or the whole new one, and only ever that file.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "shell/app/appimage_file.h"
#include "shell/base/unique_fd.h"

namespace tavik::updates {

struct Replacement {
    shell::UniqueFd file;          // the new file (O_PATH), now under the name
    shell::FileIdentity identity;  // the new file's
    std::string backup;            // the old file's hidden name beside it; empty when none could be kept
    shell::UniqueFd previous;      // the old file (O_PATH)
};

struct ReplaceFailure {
    std::string why;
    // The name no longer holds the file to replace (moved or replaced by
    // another since it was found); what is there now was left as it is.
    bool moved = false;
};

// Writes `contents` to a new hidden file beside `name` in `folder` (created
// exclusively), gives it the old file's mode, syncs it and puts it in the
// place of `name`, which must be the regular file `expected` (checked first
// and again at the replacement itself, see shell::put_in_place); the old file
// stays as the backup. Whatever fails leaves `name` as it was and removes the
// new file. Leftovers of earlier replacements of `name` go first.
// `exchange` false replaces as on a file system that cannot exchange.
std::expected<Replacement, ReplaceFailure> replace_file_atomically(int folder, const std::string& name,
                                                                   shell::FileIdentity expected,
                                                                   std::span<const std::uint8_t> contents,
                                                                   bool exchange = true);

// Removes what earlier replacements of `name` in `folder` left: files that a
// killed one was writing, and a backup kept until now.
void remove_leftovers(int folder, const std::string& name);

// Whether a replacement of `name` can be made in `folder`: a file of its own
// can be created there (and is removed again). Otherwise why not.
std::expected<void, std::string> can_replace_in(int folder, const std::string& name);

}  // namespace tavik::updates
