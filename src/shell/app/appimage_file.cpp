// Recognising an x86-64 type-2 AppImage that can start, and putting one in place.
#include "shell/app/appimage_file.h"

#include <elf.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavik::shell {

namespace {

// A squashfs superblock: its size, and where it keeps the fields read here.
constexpr std::size_t kSuperblockSize = 96;
constexpr std::uint32_t kSquashfsMagic = 0x73717368;  // "hsqs", little-endian

std::uint64_t little_endian(std::span<const std::uint8_t> bytes, std::uint64_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i > 0; --i)
        value = (value << 8) | bytes[at + i - 1];
    return value;
}

bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t total) {
    return offset <= total && size <= total - offset;
}

// Where the ELF part of `file` ends, as the runtime reckons it; every header
// and part it names must lie in the file.
std::expected<std::uint64_t, std::string> elf_end(std::span<const std::uint8_t> file) {
    const std::uint64_t size = file.size();
    if (size < sizeof(Elf64_Ehdr)) return std::unexpected(std::string("the ELF header is cut short"));
    const std::uint64_t phoff = little_endian(file, 0x20, 8), shoff = little_endian(file, 0x28, 8);
    const std::uint64_t phentsize = little_endian(file, 0x36, 2), phnum = little_endian(file, 0x38, 2);
    const std::uint64_t shentsize = little_endian(file, 0x3A, 2);
    std::uint64_t shnum = little_endian(file, 0x3C, 2);
    if ((phnum > 0 && phentsize < sizeof(Elf64_Phdr)) || (shoff != 0 && shentsize < sizeof(Elf64_Shdr)))
        return std::unexpected(std::string("the ELF header's entries are too small"));
    // More than 65279 sections: the count is in the first section header.
    if (shoff != 0 && shnum == 0) {
        if (!fits(shoff, sizeof(Elf64_Shdr), size))
            return std::unexpected(std::string("the section headers lie outside the file"));
        shnum = little_endian(file, shoff + offsetof(Elf64_Shdr, sh_size), 8);
    }
    // Both products stay far below 2^64: 16-bit sizes, counts below 2^16 or
    // checked against the file before use.
    if (shnum > size || !fits(phoff, phentsize * phnum, size) || !fits(shoff, shentsize * shnum, size))
        return std::unexpected(std::string("the ELF header tables lie outside the file"));
    std::uint64_t end =
        std::max<std::uint64_t>({sizeof(Elf64_Ehdr), phoff + phentsize * phnum, shoff + shentsize * shnum});
    for (std::uint64_t i = 0; i < phnum; ++i) {
        const std::uint64_t entry = phoff + i * phentsize;
        const std::uint64_t offset = little_endian(file, entry + offsetof(Elf64_Phdr, p_offset), 8);
        const std::uint64_t length = little_endian(file, entry + offsetof(Elf64_Phdr, p_filesz), 8);
        if (!fits(offset, length, size))
            return std::unexpected(std::string("a segment lies outside the file"));
        end = std::max(end, offset + length);
    }
    for (std::uint64_t i = 0; i < shnum; ++i) {
        const std::uint64_t entry = shoff + i * shentsize;
        // A section of no bytes in the file (.bss) may name any size.
        if (little_endian(file, entry + offsetof(Elf64_Shdr, sh_type), 4) == SHT_NOBITS) continue;
        const std::uint64_t offset = little_endian(file, entry + offsetof(Elf64_Shdr, sh_offset), 8);
        const std::uint64_t length = little_endian(file, entry + offsetof(Elf64_Shdr, sh_size), 8);
        if (!fits(offset, length, size))
            return std::unexpected(std::string("a section lies outside the file"));
        end = std::max(end, offset + length);
    }
    return end;
}

std::unexpected<std::string> failure(const std::string& what) {
    return std::unexpected(what + ": " + std::strerror(errno));
}

}  // namespace

bool is_x86_64_appimage(std::span<const std::uint8_t> head) {
    if (head.size() < appimage_head_size) return false;
    if (head[EI_MAG0] != ELFMAG0 || head[EI_MAG1] != ELFMAG1 || head[EI_MAG2] != ELFMAG2 ||
        head[EI_MAG3] != ELFMAG3)
        return false;
    if (head[EI_CLASS] != ELFCLASS64 || head[EI_DATA] != ELFDATA2LSB) return false;
    if (head[8] != 'A' || head[9] != 'I' || head[10] != 0x02) return false;
    // Only a program starts: an object file or a core dump with the magic would not.
    const unsigned type = head[16] | (head[17] << 8);
    if (type != ET_EXEC && type != ET_DYN) return false;
    // e_machine, little-endian as the data byte says.
    const unsigned machine = head[18] | (head[19] << 8);
    return machine == EM_X86_64;
}

std::expected<void, std::string> check_appimage(std::span<const std::uint8_t> file) {
    if (!is_x86_64_appimage(file)) return std::unexpected(std::string("not an x86-64 AppImage"));
    auto offset = elf_end(file);
    if (!offset) return std::unexpected(offset.error());
    if (!fits(*offset, kSuperblockSize, file.size()) || little_endian(file, *offset, 4) != kSquashfsMagic)
        return std::unexpected("no squashfs image where the ELF part ends (" + std::to_string(*offset) + ")");
    const auto field = [&](std::size_t at, std::size_t width) {
        return little_endian(file, *offset + at, width);
    };
    if (field(28, 2) != 4 || field(30, 2) != 0)
        return std::unexpected(std::string("not a squashfs 4.0 image"));
    const std::uint64_t block_size = field(12, 4), block_log = field(22, 2);
    // 4 KiB to 1 MiB, and the size the logarithm says.
    if (block_log < 12 || block_log > 20 || block_size != std::uint64_t{1} << block_log)
        return std::unexpected(std::string("the squashfs image's block size is inconsistent"));
    const std::uint64_t bytes_used = field(40, 8);
    if (bytes_used < kSuperblockSize || !fits(*offset, bytes_used, file.size()))
        return std::unexpected("the squashfs image is cut short (" + std::to_string(bytes_used) + " bytes, " +
                               std::to_string(file.size() - *offset) + " in the file)");
    return {};
}

std::expected<FileIdentity, std::string> regular_file_at(int folder, const std::string& name) {
    struct stat info;
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return failure(name);
    if (!S_ISREG(info.st_mode)) return std::unexpected(name + " is not a regular file");
    return identity_of(info);
}

std::expected<std::string, std::string> put_in_place(int folder, const std::string& from,
                                                     const std::string& to, FileIdentity expected,
                                                     const std::string& keep_as, bool exchange) {
    const auto holds_expected = [&](const std::string& name) {
        auto found = regular_file_at(folder, name);
        return found && *found == expected;
    };
    const auto replaced = std::unexpected(to + " is no longer the file to replace");
    if (!holds_expected(to)) return replaced;
    if (exchange) {
        if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_EXCHANGE) == 0) {
            if (holds_expected(from)) return from;
            // Another file came between the check and the exchange: it goes back.
            ::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_EXCHANGE);
            return replaced;
        }
        // Only a file system (or kernel) that cannot exchange takes the other way.
        if (errno != EINVAL && errno != ENOSYS) return failure("cannot exchange " + from + " and " + to);
    }
    std::string kept;
    if (!keep_as.empty() && ::linkat(folder, to.c_str(), folder, keep_as.c_str(), 0) == 0) {
        if (!holds_expected(keep_as)) {
            ::unlinkat(folder, keep_as.c_str(), 0);
            return replaced;
        }
        kept = keep_as;
    }
    std::expected<std::string, std::string> placed = kept;
    if (!holds_expected(to)) {
        placed = replaced;
    } else if (::renameat(folder, from.c_str(), folder, to.c_str()) != 0) {
        placed = failure("cannot rename " + from + " to " + to);
    }
    if (!placed && !kept.empty()) ::unlinkat(folder, kept.c_str(), 0);
    return placed;
}

}  // namespace tavik::shell
