#include "shell/app/appimage_file.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "appimage_fixture.h"

using tavik::shell::is_x86_64_appimage;

namespace {

bool check(const std::string& bytes) {
    return is_x86_64_appimage(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string changed(std::string bytes, std::size_t at, char value) {
    bytes[at] = value;
    return bytes;
}

}  // namespace

TEST(AppImageFile, OnlyAnX86_64Type2AppImage) {
    const std::string good = appimage_bytes("squashfs follows");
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
