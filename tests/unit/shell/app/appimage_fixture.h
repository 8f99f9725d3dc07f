// AppImages in small, for release files made in tests.
#pragma once

#include <cstdint>
#include <string>

// An ELF64 little-endian x86-64 header (64 bytes) carrying "AI\x02" at offset
// 8, then `rest`.
inline std::string appimage_bytes(const std::string& rest = {}) {
    std::string head(64, '\0');
    head.replace(0, 4,
                 "\x7f"
                 "ELF");
    head[4] = 2;  // 64-bit
    head[5] = 1;  // little-endian
    head[6] = 1;  // ELF version
    head.replace(8, 3, "AI\x02");
    head[16] = 3;   // shared object, as position-independent executables are
    head[18] = 62;  // x86-64
    return head + rest;
}

// Writes `value` little-endian in `width` bytes at `at`.
inline void put_le(std::string& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// A squashfs 4.0 superblock (96 bytes) with 128 KiB blocks for an image of
// `bytes_used` bytes.
inline std::string squashfs_superblock(std::uint64_t bytes_used) {
    std::string block(96, '\0');
    block.replace(0, 4, "hsqs");
    put_le(block, 12, 1 << 17, 4);  // block size
    put_le(block, 22, 17, 2);       // its logarithm
    put_le(block, 28, 4, 2);        // version 4.0
    put_le(block, 40, bytes_used, 8);
    return block;
}

// Where the ELF part of small_appimage() ends and its image starts.
inline constexpr std::size_t small_appimage_elf_size = 248;

// An AppImage as its runtime reads it, in small: the ELF header, one program
// header (at 64) whose segment covers both headers, two section headers (at
// 120: the null one and a .bss, which has no bytes in the file whatever its
// size), then a squashfs image of the superblock and `contents`.
inline std::string small_appimage(const std::string& contents = "image") {
    std::string elf = appimage_bytes(std::string(small_appimage_elf_size - 64, '\0'));
    put_le(elf, 0x20, 64, 8);        // e_phoff
    put_le(elf, 0x28, 120, 8);       // e_shoff
    put_le(elf, 0x36, 56, 2);        // e_phentsize
    put_le(elf, 0x38, 1, 2);         // e_phnum
    put_le(elf, 0x3A, 64, 2);        // e_shentsize
    put_le(elf, 0x3C, 2, 2);         // e_shnum
    put_le(elf, 64, 1, 4);           // PT_LOAD
    put_le(elf, 64 + 0x20, 120, 8);  // p_filesz, from p_offset 0
    put_le(elf, 184 + 0x04, 8, 4);   // SHT_NOBITS
    put_le(elf, 184 + 0x18, small_appimage_elf_size, 8);
    put_le(elf, 184 + 0x20, std::uint64_t{1} << 40, 8);
    return elf + squashfs_superblock(96 + contents.size()) + contents;
}
