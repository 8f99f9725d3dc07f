// What makes a file an AppImage this client can install and run, and how one
// is put in the place of another without being fooled by a swap.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace tavik::shell {

// The bytes the head check reads: the ELF identification, type and machine.
inline constexpr std::size_t appimage_head_size = 20;

// ELF ("\x7f" "ELF"), 64-bit, little-endian, an executable or shared object
// (position-independent programs are the latter), machine x86-64, and "AI\x02"
// at offset 8 (the type-2 AppImage magic, in the identification's padding).
bool is_x86_64_appimage(std::span<const std::uint8_t> head);

// Whether the runtime at the front of `file` would find its image: an x86-64
// type-2 AppImage head, ELF headers that lie in the file, and where the ELF
// part ends (its headers, its segments and its sections other than SHT_NOBITS,
// as the runtime reckons it) a squashfs 4.0 superblock with a consistent block
// size whose image fits in the file. Otherwise what is wrong.
std::expected<void, std::string> check_appimage(std::span<const std::uint8_t> file);

// A file as the kernel knows it, whatever names it has.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

inline FileIdentity identity_of(const struct stat& info) {
    return {info.st_dev, info.st_ino};
}

// Puts the file named `from` in `folder` in the place of `to`, which must be
// the regular file `expected` just before. Where the file system can, the two
// are exchanged in one step and `to`'s file checked after, then exchanged back
// if another had come in between; elsewhere `to` is checked, hard-linked as
// `keep_as` (when given) and renamed over. Returns the name in `folder` under
// which `to`'s file stays (`from` after an exchange, `keep_as` after a rename,
// empty when it is gone). `exchange` false takes the second way everywhere.
std::expected<std::string, std::string> put_in_place(int folder, const std::string& from,
                                                     const std::string& to, FileIdentity expected,
                                                     const std::string& keep_as, bool exchange = true);

// The identity of the regular file `name` in `folder` (not following a
// symbolic link), or none.
std::expected<FileIdentity, std::string> regular_file_at(int folder, const std::string& name);

}  // namespace tavik::shell
