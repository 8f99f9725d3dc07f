#define _GNU_SOURCE
#include "private_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "extract.h"

size_t candidate_places(const char* places[3]) {
    const char* wanted[] = {getenv("XDG_RUNTIME_DIR"), getenv("TMPDIR"), "/tmp"};
    size_t count = 0;
    for (size_t i = 0; i < 3; ++i) {
        if (wanted[i] == NULL || wanted[i][0] != '/') continue;
        int seen = 0;
        for (size_t j = 0; j < count; ++j)
            seen |= strcmp(places[j], wanted[i]) == 0;
        if (!seen) places[count++] = wanted[i];
    }
    return count;
}

// No user but this one (and root) can rename or remove entries of the folder:
// it is this user's or root's, and writable by nobody else unless sticky.
static int only_ours_can_rename(const struct stat* st) {
    const int sticky = (st->st_mode & S_ISVTX) != 0;
    const int shared = (st->st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return S_ISDIR(st->st_mode) && (st->st_uid == geteuid() || st->st_uid == 0) && (!shared || sticky);
}

int open_place(const char* path, char resolved[PATH_MAX]) {
    // Resolved once; from there each folder is opened from its parent's
    // descriptor without following links, so what is checked is what is used.
    if (realpath(path, resolved) == NULL || resolved[0] != '/') return -1;
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (const char* rest = resolved + 1; fd >= 0;) {
        // A folder on the way that another user could rename in would let
        // them put a folder of their own under the place's name.
        struct stat st;
        if (fstat(fd, &st) != 0 || !only_ours_can_rename(&st)) break;
        if (*rest == '\0') {
            // The place itself must also keep others from making entries we
            // could mistake for ours: this user's, or sticky like /tmp.
            if (st.st_uid != geteuid() && (st.st_mode & S_ISVTX) == 0) break;
            const int place = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(fd);
            return place;
        }
        const char* slash = strchrnul(rest, '/');
        char name[NAME_MAX + 1];
        const size_t length = (size_t)(slash - rest);
        if (length == 0 || length > NAME_MAX) break;
        memcpy(name, rest, length);
        name[length] = '\0';
        const int next = openat(fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
        rest = *slash == '/' ? slash + 1 : slash;
    }
    if (fd >= 0) close(fd);
    return -1;
}

int place_is_noexec(int place) {
    struct statvfs vfs;
    return fstatvfs(place, &vfs) == 0 && (vfs.f_flag & ST_NOEXEC) != 0;
}

int still_private(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 0777) == 0700;
}

int make_private_folder(int place, const char* place_path, const char* kind, struct private_folder* folder) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != (ssize_t)sizeof random) return -1;
        char suffix[sizeof random + 1];
        for (size_t i = 0; i < sizeof random; ++i)
            suffix[i] = letters[random[i] % (sizeof letters - 1)];
        suffix[sizeof random] = '\0';
        snprintf(folder->name, sizeof folder->name, ".%s_tavik_%s", kind, suffix);
        const int length = snprintf(folder->path, sizeof folder->path, "%s/%s", place_path, folder->name);
        if (length < 0 || (size_t)length >= sizeof folder->path) {
            errno = ENAMETOOLONG;
            return -1;
        }
        // The umask could take the owner's bits away; nothing else adds any.
        const mode_t mask = umask(077);
        const int made = mkdirat(place, folder->name, 0700);
        umask(mask);
        if (made != 0 && errno == EEXIST) continue;
        if (made != 0) return -1;
        folder->fd = openat(place, folder->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder->fd < 0) return -1;
        folder->place = place;
        if (!still_private(folder->fd)) {
            close(folder->fd);
            errno = EPERM;
            return -1;
        }
        return 0;
    }
    errno = EEXIST;
    return -1;
}

int remove_private_folder(struct private_folder* folder) {
    int result = still_private(folder->fd) ? remove_contents(folder->fd) : -1;
    struct stat made, named;
    if (result != 0 || fstat(folder->fd, &made) != 0 ||
        fstatat(folder->place, folder->name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        made.st_dev != named.st_dev || made.st_ino != named.st_ino ||
        unlinkat(folder->place, folder->name, AT_REMOVEDIR) != 0)
        result = -1;
    close(folder->fd);
    return result;
}
