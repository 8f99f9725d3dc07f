// Recognising an x86-64 type-2 AppImage by the head of its file.
#include "shell/app/appimage_file.h"

#include <elf.h>

namespace tavik::shell {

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

}  // namespace tavik::shell
