#ifndef TAVIK_APPIMAGE_ELF_SIZE_H
#define TAVIK_APPIMAGE_ELF_SIZE_H

#include <sys/types.h>

// The number of bytes the ELF file at the start of fd occupies: the furthest
// end of its headers, program segments and sections. Whatever follows (the
// squashfs image of an AppImage) starts there. Returns -1 and points *error
// at a text when the start of the file is not a well-formed little-endian ELF.
off_t elf_size(int fd, const char** error);

#endif
