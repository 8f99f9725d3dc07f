// AppRun, the AppImage's entry: checks that this machine has the libraries
// Tavik takes from it (WebKitGTK 4.1, GTK 3, the C++ runtime) and that each
// defines every symbol (or, for the C++ runtime, every symbol version) the
// client uses from it, then becomes the client. Finds each library
// where the dynamic linker would (LD_LIBRARY_PATH, /etc/ld.so.cache, the
// default folders) and reads only its symbol table, without loading it: the
// check stays small next to the client's own start, and a missing or old
// library ends in one clear line instead of a dynamic-linker error. A program
// rather than a shell script: no shell and no helper to start before the client.
//
// $APPDIR/usr/lib/tavik-desktop/host-requirements (written by build-appimage)
// has one item a line:
//   library NAME     a library the client links against, by soname
//   need TEXT        the line to print when NAME is missing or too old
//   symbol NAME      a symbol the client takes from that library
// When a library fails, its TEXT goes to standard error and AppRun ends with
// status 127, as for a command that cannot run.
#define _GNU_SOURCE
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

struct file {
    const unsigned char* data;
    size_t size;
};

static int map_file(const char* path, struct file* file) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < (off_t)sizeof(Elf64_Ehdr)) {
        close(fd);
        return -1;
    }
    void* data = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (data == MAP_FAILED) return -1;
    file->data = data;
    file->size = (size_t)st.st_size;
    return 0;
}

static void unmap_file(struct file* file) {
    munmap((void*)file->data, file->size);
}

static int in_file(const struct file* file, uint64_t offset, uint64_t size) {
    return offset <= file->size && size <= file->size - offset;
}

static int compare_names(const void* a, const void* b) {
    return strcmp(*(char* const*)a, *(char* const*)b);
}

// A part of the file read into memory, or NULL when it lies outside the file.
// Reading just the parts needed is cheaper than mapping libraries of tens of
// megabytes, whose unmapping alone costs more than the whole check.
static void* read_part(int fd, uint64_t file_size, uint64_t offset, uint64_t size) {
    if (offset > file_size || size > file_size - offset || size > (1u << 30)) return NULL;
    unsigned char* buffer = malloc(size != 0 ? size : 1);
    for (uint64_t done = 0; buffer != NULL && done < size;) {
        ssize_t got = pread(fd, buffer + done, size - done, (off_t)(offset + done));
        if (got <= 0) {
            free(buffer);
            return NULL;
        }
        done += (uint64_t)got;
    }
    return buffer;
}

// Marks in found[] each wanted name (sorted) that the library defines.
// Returns -1 when the file is not a 64-bit x86-64 shared object with a
// dynamic symbol table: the dynamic linker would pass over it too.
static int find_symbols(int fd, uint64_t file_size, char** wanted, size_t count, char* found) {
    Elf64_Ehdr eh;
    if (pread(fd, &eh, sizeof eh, 0) != (ssize_t)sizeof eh || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
        eh.e_machine != EM_X86_64 || eh.e_type != ET_DYN || eh.e_shentsize != sizeof(Elf64_Shdr))
        return -1;
    Elf64_Shdr* sections = read_part(fd, file_size, eh.e_shoff, (uint64_t)eh.e_shnum * sizeof(Elf64_Shdr));
    if (sections == NULL) return -1;
    int result = -1;
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr* symtab = &sections[i];
        if (symtab->sh_type != SHT_DYNSYM) continue;
        if (symtab->sh_link >= eh.e_shnum || symtab->sh_entsize != sizeof(Elf64_Sym)) break;
        const Elf64_Shdr* strtab = &sections[symtab->sh_link];
        Elf64_Sym* symbols = read_part(fd, file_size, symtab->sh_offset, symtab->sh_size);
        char* names = read_part(fd, file_size, strtab->sh_offset, strtab->sh_size);
        if (symbols != NULL && names != NULL && strtab->sh_size != 0 && names[strtab->sh_size - 1] == '\0') {
            for (size_t s = 0; s < symtab->sh_size / sizeof(Elf64_Sym); ++s) {
                const Elf64_Sym* symbol = &symbols[s];
                const int binding = ELF64_ST_BIND(symbol->st_info);
                if (symbol->st_shndx == SHN_UNDEF || symbol->st_name >= strtab->sh_size ||
                    (binding != STB_GLOBAL && binding != STB_WEAK))
                    continue;
                const char* name = names + symbol->st_name;
                char** hit = bsearch(&name, wanted, count, sizeof *wanted, compare_names);
                if (hit != NULL) found[hit - wanted] = 1;
            }
            result = 0;
        }
        free(symbols);
        free(names);
        break;
    }
    free(sections);
    return result;
}

// Tries one candidate path; 1 if it is the library and defines everything.
static int try_path(const char* path, char** wanted, size_t count, int* seen) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    char* found = calloc(count + 1, 1);
    int usable = found != NULL && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                 find_symbols(fd, (uint64_t)st.st_size, wanted, count, found) == 0;
    close(fd);
    if (!usable) {
        free(found);
        return 0;
    }
    // The dynamic linker takes the first usable file of that name, old or not.
    *seen = 1;
    int complete = 1;
    for (size_t i = 0; i < count; ++i)
        complete &= found[i];
    free(found);
    return complete;
}

// The paths /etc/ld.so.cache lists for soname, in its order; NULL-terminated.
static char** cached_paths(const char* soname) {
    static const char magic[] = "glibc-ld.so.cache1.1";
    struct file cache;
    char** paths = calloc(1, sizeof *paths);
    if (paths == NULL || map_file("/etc/ld.so.cache", &cache) != 0) return paths;
    size_t start = 0;
    // The old format may come first; the new table follows, 8-aligned.
    if (cache.size >= 16 && memcmp(cache.data, "ld.so-1.7.0", 11) == 0) {
        uint32_t old_count;
        memcpy(&old_count, cache.data + 12, 4);
        start = (16 + (size_t)old_count * 12 + 7) & ~(size_t)7;
    }
    size_t used = 0;
    if (in_file(&cache, start, 48) && memcmp(cache.data + start, magic, sizeof magic - 1) == 0) {
        uint32_t count;
        memcpy(&count, cache.data + start + 20, 4);
        for (uint32_t i = 0; in_file(&cache, start + 48 + (uint64_t)i * 24, 24) && i < count; ++i) {
            const unsigned char* entry = cache.data + start + 48 + (size_t)i * 24;
            uint32_t key, value;
            memcpy(&key, entry + 4, 4);
            memcpy(&value, entry + 8, 4);
            if (!in_file(&cache, start + key, 1) || !in_file(&cache, start + value, 1)) continue;
            const char* name = (const char*)cache.data + start + key;
            const char* path = (const char*)cache.data + start + value;
            if (strnlen(name, cache.size - start - key) == cache.size - start - key ||
                strnlen(path, cache.size - start - value) == cache.size - start - value ||
                strcmp(name, soname) != 0)
                continue;
            char** grown = realloc(paths, (used + 2) * sizeof *paths);
            if (grown == NULL) break;
            paths = grown;
            paths[used++] = strdup(path);
            paths[used] = NULL;
        }
    }
    unmap_file(&cache);
    return paths;
}

// 1: a usable copy defines every wanted symbol; 0: none found or the first
// usable one lacks some.
static int library_ok(const char* soname, char** wanted, size_t count) {
    qsort(wanted, count, sizeof *wanted, compare_names);
    int seen = 0;
    char path[4096];
    const char* search = getenv("LD_LIBRARY_PATH");
    if (search != NULL) {
        char* copy = strdup(search);
        for (char *state = NULL, *dir = strtok_r(copy, ":;", &state); dir != NULL && !seen;
             dir = strtok_r(NULL, ":;", &state)) {
            snprintf(path, sizeof path, "%s/%s", dir, soname);
            if (try_path(path, wanted, count, &seen)) {
                free(copy);
                return 1;
            }
        }
        free(copy);
        if (seen) return 0;
    }
    char** cached = cached_paths(soname);
    int result = -1;
    for (size_t i = 0; cached != NULL && cached[i] != NULL; ++i) {
        if (result < 0 && try_path(cached[i], wanted, count, &seen)) result = 1;
        if (result < 0 && seen) result = 0;
        free(cached[i]);
    }
    free(cached);
    if (result >= 0) return result;
    static const char* const defaults[] = {
        "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib", "/usr/lib"};
    for (size_t i = 0; i < sizeof defaults / sizeof *defaults; ++i) {
        snprintf(path, sizeof path, "%s/%s", defaults[i], soname);
        if (try_path(path, wanted, count, &seen)) return 1;
        if (seen) return 0;
    }
    return 0;
}

// 0 when every library is there and new enough, 1 after printing the first
// failing library's line, 2 when the requirements (open as fd, or -1 with
// errno set; name for messages) cannot be read.
static int check(int fd, const char* name) {
    FILE* input = fd >= 0 ? fdopen(fd, "re") : NULL;
    if (input == NULL) {
        fprintf(stderr, "AppRun: cannot read %s: %s\n", name, strerror(errno));
        if (fd >= 0) close(fd);
        return 2;
    }
    char* library = NULL;
    char* need = NULL;
    char** wanted = NULL;
    size_t count = 0;
    int status = 0;
    char* line = NULL;
    size_t capacity = 0;
    for (int more = 1; more && status == 0;) {
        ssize_t length = getline(&line, &capacity, input);
        more = length >= 0;
        if (more && line[length - 1] == '\n') line[length - 1] = '\0';
        const int next_library = !more || strncmp(line, "library ", 8) == 0;
        if (next_library && library != NULL) {
            if (!library_ok(library, wanted, count)) {
                fprintf(stderr, "%s\n", need != NULL ? need : library);
                status = 1;
            }
            for (size_t i = 0; i < count; ++i)
                free(wanted[i]);
            free(library);
            free(need);
            library = need = NULL;
            count = 0;
        }
        if (!more || status != 0) break;
        if (next_library) {
            library = strdup(line + 8);
        } else if (strncmp(line, "need ", 5) == 0) {
            free(need);
            need = strdup(line + 5);
        } else if (strncmp(line, "symbol ", 7) == 0 && library != NULL) {
            char** grown = realloc(wanted, (count + 1) * sizeof *wanted);
            if (grown == NULL) {
                status = 2;
                break;
            }
            wanted = grown;
            wanted[count++] = strdup(line + 7);
        }
    }
    free(line);
    free(wanted);
    fclose(input);
    return status;
}

// The folder this program's file is in, from /proc/self/exe.
static int own_folder(char* folder, size_t size) {
    ssize_t length = readlink("/proc/self/exe", folder, size - 1);
    if (length <= 0) return -1;
    folder[length] = '\0';
    char* slash = strrchr(folder, '/');
    if (slash == NULL) {
        errno = ENOENT;
        return -1;
    }
    slash[slash == folder ? 1 : 0] = '\0';  // "/" for a program at the root
    return 0;
}

// This program's folder, open: found by the path of its file, and taken only
// if the AppRun in it is the very file running. Everything after goes
// through the descriptor, so a folder put in its place later is never used.
static int open_own_folder(const char* path) {
    struct stat running, found;
    int dirfd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return -1;
    if (stat("/proc/self/exe", &running) != 0 || fstatat(dirfd, "AppRun", &found, 0) != 0 ||
        running.st_dev != found.st_dev || running.st_ino != found.st_ino) {
        close(dirfd);
        errno = ESTALE;
        return -1;
    }
    return dirfd;
}

// 1 when path names the folder open as dirfd.
static int names_folder(const char* path, int dirfd) {
    struct stat named, held;
    return stat(path, &named) == 0 && fstat(dirfd, &held) == 0 && S_ISDIR(named.st_mode) &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

int main(int argc, char** argv) {
    (void)argc;
    // The symbol tables read are hundreds of kilobytes; from the heap, reused
    // from one library to the next, they cost no mapping and unmapping each.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    char appdir[PATH_MAX];
    const int dirfd = own_folder(appdir, sizeof appdir) == 0 ? open_own_folder(appdir) : -1;
    if (dirfd < 0) {
        fprintf(stderr, "AppRun: cannot find its own folder: %s\n", strerror(errno));
        return 127;
    }
    // Our runtime sets APPDIR to this folder and APPIMAGE to its file. Both
    // may also come from another AppImage's environment (an extracted tree
    // started by its program): then they name that one, and the client would
    // restart and update the other file.
    const char* given = getenv("APPDIR");
    if (given == NULL || !names_folder(given, dirfd)) {
        setenv("APPDIR", appdir, 1);
        unsetenv("APPIMAGE");
    }
    static const char requirements[] = "usr/lib/tavik-desktop/host-requirements",
                      client[] = "usr/bin/tavik-desktop";
    char requirements_path[PATH_MAX + sizeof requirements], client_path[PATH_MAX + sizeof client];
    snprintf(requirements_path, sizeof requirements_path, "%s/%s", appdir, requirements);
    snprintf(client_path, sizeof client_path, "%s/%s", appdir, client);
    if (check(openat(dirfd, requirements, O_RDONLY | O_CLOEXEC), requirements_path) != 0) return 127;
    argv[0] = client_path;
    execveat(dirfd, client, argv, environ, 0);
    fprintf(stderr, "AppRun: cannot run %s: %s\n", client_path, strerror(errno));
    return 127;
}
