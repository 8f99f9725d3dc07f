/*
 * Tests two AppImage checks on bytes held in memory. is_x86_64_appimage looks only at the first 20
 * bytes of the ELF header. check_appimage also walks the ELF program and section headers to find
 * where the ELF part ends, and needs a whole squashfs image to start there. Each case starts from
 * a good fixture and changes a single field, so that field alone decides the result.
 */
#include "shell/app/appimage_file.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "appimage_fixture.h"

using tavik::shell::check_appimage;
using tavik::shell::is_x86_64_appimage;

namespace {

// Views the string's bytes in place; the span stays valid only while the string lives, which holds
// here because each string outlives its check.
std::span<const std::uint8_t> bytes_of(const std::string& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

bool check(const std::string& bytes) {
    return is_x86_64_appimage(bytes_of(bytes));
}

// Takes the bytes by value, so each case edits its own copy and the shared fixture stays good.
std::string changed(std::string bytes, std::size_t at, char value) {
    bytes[at] = value;
    return bytes;
}

// put_le writes value in width little-endian bytes; with_le(good, 0x3C, 60000, 2) sets e_shnum to
// 60000, stored as bytes 0x60 then 0xEA.
std::string with_le(std::string bytes, std::size_t at, std::uint64_t value, std::size_t width) {
    put_le(bytes, at, value, width);
    return bytes;
}

}  // namespace

TEST(AppImageFile, OnlyAnX86_64Type2AppImage) {
    const std::string good = appimage_bytes("squashfs follows");
    // The cut at 20 bytes still passes and the cut at 19 fails, so the check needs the whole
    // e_machine field at bytes 18 and 19.
    const std::pair<std::string, bool> cases[] = {
        {good, true},
        {good.substr(0, 20), true},  // the check reads no further
        {good.substr(0, 19), false},
        {"", false},
        {changed(good, 0, 'M'), false},
        {"MZ\x90" + std::string(100, '\0'), false},
        {"#!/bin/sh\necho 1.4.0\n" + std::string(100, ' '), false},
        {changed(good, 4, 1), false},     // 32-bit
        {changed(good, 5, 2), false},     // big-endian
        {changed(good, 10, 1), false},    // a type-1 AppImage
        {changed(good, 8, '\0'), false},  // a plain ELF executable
        {changed(good, 9, 'i'), false},
        {changed(good, 18, static_cast<char>(183)), false},  // AArch64
        {changed(good, 18, 3), false},                       // i386
        {changed(good, 19, 1), false},                       // machine 0x13e
        {changed(good, 16, 2), true},                        // a program linked at a fixed address
        {changed(good, 16, 1), false},                       // an object file
        {changed(good, 16, 4), false},                       // a core dump
        {changed(good, 17, 1), false},                       // type 0x103
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(check(cases[i].first), cases[i].second) << "case " << i;
}

TEST(AppImageFile, StartsOnlyWithAWholeImageWhereTheElfPartEnds) {
    const std::string good = small_appimage("image");
    // image is 248, where the superblock begins, so image + 40 addresses bytes_used. after_segment
    // raises p_filesz (at 64 + 0x20) to 256 and inserts eight zero bytes at 248, so the image
    // starts at 256, where that segment ends, past the section headers' end at 120 + 2 × 64 = 248.
    const std::size_t image = small_appimage_elf_size;
    // The image after a segment that reaches past the section headers.
    const std::string after_segment =
        with_le(good.substr(0, image), 64 + 0x20, image + 8, 8) + std::string(8, '\0') + good.substr(image);
    struct Case {
        const char* what;
        std::string file;
        bool starts;
    };
    const Case cases[] = {
        {"an AppImage", good, true},
        {"bytes after its image", good + "trailing", true},
        {"the image after a longer segment", after_segment, true},
        {"the ELF header alone", good.substr(0, 64), false},
        {"the runtime without its image", good.substr(0, image), false},
        {"the superblock alone", good.substr(0, image + 96), false},
        {"half an image", good.substr(0, good.size() - 2), false},
        {"no AppImage magic", changed(good, 8, '\0'), false},
        {"the image not where the ELF part ends",
         good.substr(0, image) + std::string(8, '\0') + good.substr(image), false},
        {"the .bss counted as bytes in the file", with_le(good, 184 + 0x04, 1, 4), false},
        {"a segment beyond the file", with_le(good, 64 + 0x20, good.size() + 1, 8), false},
        {"section headers beyond the file", with_le(good, 0x28, good.size(), 8), false},
        {"a section count past the table's end", with_le(good, 0x3C, 60000, 2), false},
        {"sections too small", with_le(good, 0x3A, 40, 2), false},
        {"another file system's magic", changed(good, image, 'x'), false},
        {"squashfs 3.1", with_le(with_le(good, image + 28, 3, 2), image + 30, 1, 2), false},
        {"a block size its logarithm does not give", with_le(good, image + 22, 16, 2), false},
        {"a block log beyond 1 MiB", with_le(with_le(good, image + 12, 1 << 21, 4), image + 22, 21, 2),
         false},
        {"an image size below its superblock's", with_le(good, image + 40, 95, 8), false},
        {"an image size past 2^64", with_le(good, image + 40, ~std::uint64_t{0}, 8), false},
    };
    for (const Case& c : cases) {
        auto checked = check_appimage(bytes_of(c.file));
        // A refusal's error text is added to the failure message, so a case refused for an
        // unexpected reason shows why.
        EXPECT_EQ(checked.has_value(), c.starts) << c.what << (checked ? "" : ": " + checked.error());
    }
}
