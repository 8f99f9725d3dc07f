// What makes a file an AppImage this client can install and run: the head of
// an x86-64 ELF executable carrying the type-2 AppImage magic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavik::shell {

// The bytes the check reads: the ELF identification, type and machine.
inline constexpr std::size_t appimage_head_size = 20;

// ELF ("\x7f" "ELF"), 64-bit, little-endian, an executable or shared object
// (position-independent programs are the latter), machine x86-64, and "AI\x02"
// at offset 8 (the type-2 AppImage magic, in the identification's padding).
bool is_x86_64_appimage(std::span<const std::uint8_t> head);

}  // namespace tavik::shell
