// The head of an x86-64 type-2 AppImage, for release files made in tests.
#pragma once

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
