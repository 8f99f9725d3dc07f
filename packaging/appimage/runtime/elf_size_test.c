// elf_size on crafted files: where the appended image starts, whatever the
// order of the ELF's parts, and a refusal (never a read out of bounds or an
// overflowed sum) for files that are not what they claim.
//
//   elf_size_test RUNTIME   RUNTIME: the built runtime, whose size must come out
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "elf_size.h"

// Every crafted file is this long, so the offsets in a layout must fall inside it.
enum { kFileSize = 0x2000 };

struct layout {
    int wide;
    uint64_t phoff, phnum, shoff, shnum;
    // (type, offset, size) of up to three sections; program headers get
    // (offset, size) from the first two.
    uint64_t sections[3][3];
    // Non-zero only for extended numbering, where it carries the real section count.
    uint64_t first_section_size;  // sh_size of section 0 (extended numbering)
};

// Writes value little-endian, the inverse of how elf_size reads fields.
static void put(unsigned char* at, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i)
        at[i] = (unsigned char)(value >> (8 * i));
}

static void build(unsigned char* file, const struct layout* l) {
    memset(file, 0, kFileSize);
    memcpy(file, "\177ELF", 4);
    // Class 2 is 64-bit and 1 is 32-bit, byte 5 set to 1 is little-endian, and byte 6 is the ELF
    // version; entry sizes are the standard 56/32 and 64/40.
    file[4] = l->wide ? 2 : 1;
    file[5] = 1;
    file[6] = 1;
    const size_t word = l->wide ? 8 : 4;
    const size_t phentsize = l->wide ? 56 : 32, shentsize = l->wide ? 64 : 40;
    put(file + (l->wide ? 0x20 : 0x1C), l->phoff, word);
    put(file + (l->wide ? 0x28 : 0x20), l->shoff, word);
    put(file + (l->wide ? 0x36 : 0x2A), phentsize, 2);
    put(file + (l->wide ? 0x38 : 0x2C), l->phnum, 2);
    put(file + (l->wide ? 0x3A : 0x2E), shentsize, 2);
    put(file + (l->wide ? 0x3C : 0x30), l->shnum, 2);
    // An entry that would end past kFileSize is not written, so a layout may claim more headers
    // than the buffer holds.
    for (uint64_t i = 0; i < l->phnum && l->phoff + (i + 1) * phentsize <= kFileSize; ++i) {
        unsigned char* ph = file + l->phoff + i * phentsize;
        // Program header i copies offset and size from sections[i % 3]; in "a segment furthest",
        // row 0 (offset 0, size 0x1800) becomes a segment and sets the expected 0x1800.
        put(ph + (l->wide ? 0x08 : 0x04), l->sections[i % 3][1], word);
        put(ph + (l->wide ? 0x20 : 0x10), l->sections[i % 3][2], word);
    }
    // With shnum 0 three section headers are still written, so section 0 can carry the count in
    // its sh_size.
    uint64_t count = l->shnum != 0 ? l->shnum : 3;
    for (uint64_t i = 0; i < count && i < 3 && l->shoff + (i + 1) * shentsize <= kFileSize; ++i) {
        unsigned char* sh = file + l->shoff + i * shentsize;
        put(sh + 0x04, l->sections[i][0], 4);
        put(sh + (l->wide ? 0x18 : 0x10), l->sections[i][1], word);
        put(sh + (l->wide ? 0x20 : 0x14),
            i == 0 && l->first_section_size ? l->first_section_size : l->sections[i][2], word);
    }
}

// Writes the bytes to an anonymous memory file so that elf_size reads them through a descriptor,
// as it would a real file; -2 tells a setup failure apart from elf_size's -1.
static off_t size_of(const unsigned char* bytes, size_t count, const char** error) {
    int fd = memfd_create("elf", MFD_CLOEXEC);
    if (fd < 0 || write(fd, bytes, count) != (ssize_t)count) return -2;
    off_t size = elf_size(fd, error);
    close(fd);
    return size;
}

int main(int argc, char** argv) {
    enum { NOBITS = 8, PROGBITS = 1 };
    // In the first case the section header table at 0x400 holds three 64-byte entries and ends at
    // 0x4C0, past the PROGBITS section's end at 0x300; the NOBITS section's 0x10300 does not
    // count.
    struct {
        const char* name;
        struct layout layout;
        size_t truncate;  // 0: whole file
        int corrupt;      // 1: break the magic, 2: big-endian, 3: unknown class
        off_t expected;   // -1: refused
    } cases[] = {
        {"64-bit, section headers last",
         {1, 64, 2, 0x400, 3, {{0, 0, 0}, {PROGBITS, 0x200, 0x100}, {NOBITS, 0x300, 0x10000}}, 0},
         0,
         0,
         0x400 + 3 * 64},
        {"64-bit, a section after the headers",
         {1, 64, 1, 0x400, 3, {{0, 0, 0}, {PROGBITS, 0x1000, 0x20}, {NOBITS, 0, 0}}, 0},
         0,
         0,
         0x1020},
        {"64-bit, a segment furthest",
         {1, 64, 2, 0x400, 3, {{0, 0x0, 0x1800}, {PROGBITS, 0x200, 0x20}, {0, 0, 0}}, 0},
         0,
         0,
         0x1800},
        {"32-bit",
         {0, 52, 1, 0x300, 3, {{0, 0, 0}, {PROGBITS, 0x100, 0x80}, {PROGBITS, 0x500, 0x10}}, 0},
         0,
         0,
         0x510},
        {"extended section count",
         {1, 64, 0, 0x400, 0, {{0, 0, 0}, {PROGBITS, 0x200, 0x10}, {PROGBITS, 0x600, 0x40}}, 3},
         0,
         0,
         0x640},
        {"section headers cut off", {1, 64, 0, 0x400, 3, {{0}}, 0}, 0x420, 0, -1},
        {"size overflows",
         {1, 64, 0, 0x400, 2, {{0, 0, 0}, {PROGBITS, UINT64_MAX - 0x10, 0x20}}, 0},
         0,
         0,
         -1},
        {"not ELF", {1, 64, 0, 0x400, 1, {{0}}, 0}, 0, 1, -1},
        {"big-endian", {1, 64, 0, 0x400, 1, {{0}}, 0}, 0, 2, -1},
        {"unknown class", {1, 64, 0, 0x400, 1, {{0}}, 0}, 0, 3, -1},
        {"shorter than its header", {1, 64, 0, 0x400, 1, {{0}}, 0}, 20, 0, -1},
    };
    int passed = 0, failed = 0;
    static unsigned char file[kFileSize];
    for (size_t i = 0; i < sizeof cases / sizeof *cases; ++i) {
        build(file, &cases[i].layout);
        // Byte 1 breaks the magic, byte 5 set to 2 claims big-endian data, and byte 4 set to 7
        // names no known class.
        if (cases[i].corrupt == 1) file[1] = 'X';
        if (cases[i].corrupt == 2) file[5] = 2;
        if (cases[i].corrupt == 3) file[4] = 7;
        const char* error = NULL;
        // "section headers cut off" ends at 0x420, inside the first 64-byte section header at
        // 0x400, so that read comes up short; "shorter than its header" gives 20 bytes against the
        // 64 read first.
        off_t got = size_of(file, cases[i].truncate ? cases[i].truncate : kFileSize, &error);
        // A refusal passes only as -1 with an error text set, so a setup failure (-2) still counts
        // as a failure.
        int ok = cases[i].expected < 0 ? got == -1 && error != NULL : got == cases[i].expected;
        if (!ok)
            printf("FAIL %s: got %lld (%s), expected %lld\n", cases[i].name, (long long)got,
                   error ? error : "", (long long)cases[i].expected);
        ok ? ++passed : ++failed;
    }

    // The runtime as built: nothing follows its ELF, so its size is its end.
    if (argc == 2) {
        int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
        struct stat st;
        const char* error = NULL;
        // The built runtime has nothing appended, so its ELF end must equal the file's size.
        off_t got = fd >= 0 && fstat(fd, &st) == 0 ? elf_size(fd, &error) : -2;
        if (got == st.st_size) {
            ++passed;
        } else {
            printf("FAIL %s: got %lld, file size %lld\n", argv[1], (long long)got, (long long)st.st_size);
            ++failed;
        }
        if (fd >= 0) close(fd);
    }
    printf("%d passed, %d failed\n", passed, failed);
    // Exit status 1 when any check failed.
    return failed == 0 ? 0 : 1;
}
