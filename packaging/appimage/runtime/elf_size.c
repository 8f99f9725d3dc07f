/*
 * Finds how many bytes the little-endian ELF file at the start of a descriptor spans, so that data
 * appended after it can be located. elf_size reads the 64-byte header with read_at and decodes
 * fields of the class's word width with field. It then walks every program header and every
 * section header, growing a running end through extend, which refuses sums that overflow. The end
 * starts at the ELF header's own size and becomes the furthest end of the header tables, the
 * segments' file images and the sections that hold file bytes. Any short read, malformed header or
 * overflow points *error at a text and returns -1.
 */
#define _GNU_SOURCE
#include "elf_size.h"

#include <elf.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

// Every field is read by offset and width, so 32- and 64-bit files share one
// path and no structure is ever trusted beyond the bytes actually read.
static uint64_t field(const unsigned char* bytes, size_t width) {
    uint64_t value = 0;
    // Walks from the last byte down, so the first byte ends up least significant: bytes 0x34 0x12
    // with width 2 give 0x1234.
    for (size_t i = width; i > 0; --i)
        value = (value << 8) | bytes[i - 1];
    return value;
}

static int read_at(int fd, void* buffer, size_t count, uint64_t offset) {
    if (offset > (uint64_t)INT64_MAX) return -1;
    size_t done = 0;
    while (done < count) {
        ssize_t got = pread(fd, (char*)buffer + done, count - done, (off_t)(offset + done));
        // A return of 0 at end of file fails too, so a file shorter than the requested range is
        // refused instead of leaving the buffer partly filled.
        if (got <= 0) return -1;
        done += (size_t)got;
    }
    return 0;
}

// end = max(end, offset + size), refusing sums that overflow.
static int extend(uint64_t* end, uint64_t offset, uint64_t size) {
    // Checked before adding: offset UINT64_MAX - 0x10 with size 0x20 is refused, because
    // UINT64_MAX - 0x10 exceeds UINT64_MAX - 0x20.
    if (offset > UINT64_MAX - size) return -1;
    if (offset + size > *end) *end = offset + size;
    return 0;
}

off_t elf_size(int fd, const char** error) {
    unsigned char header[64];
    // All 64 bytes must be readable even for a 32-bit file, whose header is 52 bytes.
    if (read_at(fd, header, sizeof header, 0) != 0 || memcmp(header, ELFMAG, SELFMAG) != 0) {
        *error = "not an ELF file";
        return -1;
    }
    if (header[EI_DATA] != ELFDATA2LSB) {
        *error = "not a little-endian ELF file";
        return -1;
    }
    const int wide = header[EI_CLASS] == ELFCLASS64;
    if (!wide && header[EI_CLASS] != ELFCLASS32) {
        *error = "unknown ELF class";
        return -1;
    }
    // Offsets of the header fields and of the fields inside each entry.
    const size_t word = wide ? 8 : 4;
    const uint64_t phoff = field(header + (wide ? 0x20 : 0x1C), word);
    const uint64_t shoff = field(header + (wide ? 0x28 : 0x20), word);
    const uint64_t phentsize = field(header + (wide ? 0x36 : 0x2A), 2);
    const uint64_t phnum = field(header + (wide ? 0x38 : 0x2C), 2);
    const uint64_t shentsize = field(header + (wide ? 0x3A : 0x2E), 2);
    uint64_t shnum = field(header + (wide ? 0x3C : 0x30), 2);
    const size_t p_offset = wide ? 0x08 : 0x04, p_filesz = wide ? 0x20 : 0x10;
    const size_t sh_type = 0x04, sh_offset = wide ? 0x18 : 0x10, sh_size = wide ? 0x20 : 0x14;
    // Smallest entry sizes accepted. Each covers every field read from an entry below and is at
    // most 64, so reading min_ph or min_sh bytes per entry always fits the entry buffer.
    const uint64_t min_ph = wide ? 0x28 : 0x20, min_sh = wide ? 0x40 : 0x28;

    if ((phnum > 0 && phentsize < min_ph) || (shoff != 0 && shentsize < min_sh)) {
        *error = "ELF header entries too small";
        return -1;
    }
    unsigned char entry[64];
    // More than 65279 sections: the count lives in the first section header.
    if (shoff != 0 && shnum == 0) {
        if (read_at(fd, entry, (size_t)min_sh, shoff) != 0) {
            *error = "truncated section headers";
            return -1;
        }
        // In extended numbering the real count sits in sh_size of section 0.
        shnum = field(entry + sh_size, word);
        // The cap bounds the section loop; with it, shentsize * shnum stays below 65535 * 2^24 and
        // cannot overflow.
        if (shnum > 1u << 24) {
            *error = "implausible section count";
            return -1;
        }
    }

    uint64_t end = wide ? 64 : 52;
    // Both entry sizes and phnum come from 16-bit fields, so these products fit in 64 bits.
    if (extend(&end, phoff, phentsize * phnum) != 0 || extend(&end, shoff, shentsize * shnum) != 0) {
        *error = "ELF header tables out of range";
        return -1;
    }
    for (uint64_t i = 0; i < phnum; ++i) {
        // Only the first min_ph bytes of each entry are read, at the entry's own stride phentsize.
        if (read_at(fd, entry, (size_t)min_ph, phoff + i * phentsize) != 0 ||
            extend(&end, field(entry + p_offset, word), field(entry + p_filesz, word)) != 0) {
            *error = "bad program header";
            return -1;
        }
    }
    for (uint64_t i = 0; i < shnum; ++i) {
        if (read_at(fd, entry, (size_t)min_sh, shoff + i * shentsize) != 0) {
            *error = "bad section header";
            return -1;
        }
        // SHT_NOBITS sections occupy no file bytes, so their offset and size are ignored.
        if (field(entry + sh_type, 4) == SHT_NOBITS) continue;
        if (extend(&end, field(entry + sh_offset, word), field(entry + sh_size, word)) != 0) {
            *error = "bad section header";
            return -1;
        }
    }
    // The result must fit the signed off_t it is returned as.
    if (end > (uint64_t)INT64_MAX) {
        *error = "ELF file too large";
        return -1;
    }
    return (off_t)end;
}
