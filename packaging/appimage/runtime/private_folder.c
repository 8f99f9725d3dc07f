#define _GNU_SOURCE
#include "private_folder.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "extract.h"

static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
enum { kSuffixLength = 6 };

size_t candidate_places(struct place places[3]) {
    static const char* const names[] = {"$XDG_RUNTIME_DIR", "$TMPDIR", "/tmp"};
    const char* wanted[] = {getenv("XDG_RUNTIME_DIR"), getenv("TMPDIR"), "/tmp"};
    size_t count = 0;
    for (size_t i = 0; i < 3; ++i) {
        const char* path = wanted[i] != NULL && wanted[i][0] != '\0' ? wanted[i] : NULL;
        int seen = 0;
        for (size_t j = 0; j < count && path != NULL; ++j)
            seen |= places[j].path != NULL && strcmp(places[j].path, path) == 0;
        if (seen) continue;
        struct place* place = &places[count++];
        place->name = names[i];
        place->path = path;
        place->fd = -1;
        place->resolved[0] = '\0';
        snprintf(place->refused, sizeof place->refused, "not set");
        if (path != NULL)
            place->fd = open_place(path, place->resolved, place->refused, sizeof place->refused);
    }
    return count;
}

// Why another user could rename or remove entries of the folder, or NULL when
// none can: it is this user's or root's, and writable by nobody else unless
// sticky.
static const char* others_can_rename(const struct stat* st) {
    if (!S_ISDIR(st->st_mode)) return "not a folder";
    if (st->st_uid != geteuid() && st->st_uid != 0) return "another user's";
    const int sticky = (st->st_mode & S_ISVTX) != 0;
    if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky)
        return "writable by others without the sticky bit";
    return NULL;
}

int open_place(const char* path, char resolved[PATH_MAX], char* refused, size_t refused_size) {
    // Resolved once; from there each folder is opened from its parent's
    // descriptor without following links, so what is checked is what is used.
    if (path[0] != '/') {
        snprintf(refused, refused_size, "not an absolute path");
        return -1;
    }
    if (realpath(path, resolved) == NULL) {
        snprintf(refused, refused_size, "%s", errno == ENOENT ? "missing" : strerror(errno));
        return -1;
    }
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (const char* rest = resolved + 1; fd >= 0;) {
        // A folder on the way that another user could rename in would let
        // them put a folder of their own under the place's name.
        struct stat st;
        if (fstat(fd, &st) != 0) break;
        const char* why = others_can_rename(&st);
        // The place itself must also keep others from making entries we
        // could mistake for ours: this user's, or sticky like /tmp.
        if (why == NULL && *rest == '\0' && st.st_uid != geteuid() && (st.st_mode & S_ISVTX) == 0)
            why = "root's, without the sticky bit";
        if (why != NULL) {
            const int above = (int)(rest - resolved) - 1;
            if (*rest == '\0')
                snprintf(refused, refused_size, "%s", why);
            else
                snprintf(refused, refused_size, "a folder above it, %.*s, is %s", above > 0 ? above : 1,
                         resolved, why);
            close(fd);
            return -1;
        }
        if (*rest == '\0') {
            const int place = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (place < 0) snprintf(refused, refused_size, "%s", strerror(errno));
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
    if (errno == ENOTDIR)
        snprintf(refused, refused_size, "not a folder");
    else
        snprintf(refused, refused_size, "cannot be opened: %s", strerror(errno));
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
           (st.st_mode & 07777) == 0700;
}

int make_private_folder(int place, const char* place_path, const char* kind, struct private_folder* folder) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[kSuffixLength];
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
        // Mode 0500 until locked: a sweep takes only folders of mode 0700, so
        // it cannot take this one for a dead runtime's before the lock is on.
        // The umask could take the owner's bits away; nothing else adds any.
        const mode_t mask = umask(077);
        const int made = mkdirat(place, folder->name, 0500);
        umask(mask);
        if (made != 0 && errno == EEXIST) continue;
        if (made != 0) return -1;
        folder->fd = openat(place, folder->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        folder->place = place;
        struct stat st;
        if (folder->fd >= 0 && fstat(folder->fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
            (st.st_mode & 07777) == 0500 && flock(folder->fd, LOCK_EX | LOCK_NB) == 0 &&
            fchmod(folder->fd, 0700) == 0 && still_private(folder->fd))
            return 0;
        const int error = errno;
        if (folder->fd >= 0) close(folder->fd);
        // Only this user can rename in the place: the name is still ours.
        unlinkat(place, folder->name, AT_REMOVEDIR);
        errno = error != 0 ? error : EPERM;
        return -1;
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

// --- what dead runtimes left ------------------------------------------------

// "mount" or "extract" for a name make_private_folder gives, else NULL.
static const char* folder_kind(const char* name) {
    static const char* const kinds[] = {"mount", "extract"};
    for (size_t i = 0; i < 2; ++i) {
        char prefix[16];
        const int length = snprintf(prefix, sizeof prefix, ".%s_tavik_", kinds[i]);
        const char* suffix = name + length;
        if (strncmp(name, prefix, (size_t)length) == 0 && strlen(suffix) == kSuffixLength &&
            strspn(suffix, letters) == kSuffixLength)
            return kinds[i];
    }
    return NULL;
}

// Undoes the octal escapes of a path in /proc/self/mountinfo, in place.
static void unescape(char* text) {
    char* out = text;
    for (const char* in = text; *in != '\0'; ++out) {
        if (in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' && in[2] <= '7' && in[3] >= '0' &&
            in[3] <= '7') {
            *out = (char)((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
            in += 4;
        } else {
            *out = *in++;
        }
    }
    *out = '\0';
}

enum { kNotMounted, kOurMount, kOtherMount, kUnknown };

// What is mounted on path: nothing, an image server's FUSE mount made by this
// user (our subtype, user_id), anything else; kUnknown when the mount table
// cannot be read. Read from the table, never by looking at the path: a lookup
// there would wait for a stopped server.
static int mounted_on(const char* path) {
    FILE* table = fopen("/proc/self/mountinfo", "re");
    if (table == NULL) return kUnknown;
    char owner[32];
    snprintf(owner, sizeof owner, "user_id=%u", (unsigned)geteuid());
    int found = kNotMounted;
    char* line = NULL;
    size_t size = 0;
    while (getline(&line, &size, table) > 0) {
        // ID PARENT MAJOR:MINOR ROOT MOUNT_POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER_OPTIONS
        char* fields[5];
        char* save = NULL;
        char* field = strtok_r(line, " \n", &save);
        int count = 0;
        for (; count < 5 && field != NULL; ++count, field = strtok_r(NULL, " \n", &save))
            fields[count] = field;
        while (field != NULL && strcmp(field, "-") != 0)
            field = strtok_r(NULL, " \n", &save);
        const char* type = field != NULL ? strtok_r(NULL, " \n", &save) : NULL;
        const char* source = type != NULL ? strtok_r(NULL, " \n", &save) : NULL;
        char* options = source != NULL ? strtok_r(NULL, " \n", &save) : NULL;
        if (count < 5 || options == NULL) continue;
        unescape(fields[4]);
        if (strcmp(fields[4], path) != 0) continue;
        int ours = strcmp(type, "fuse.tavik-appimage") == 0;
        if (ours) {
            ours = 0;
            for (char* option = strtok_r(options, ",", &save); option != NULL;
                 option = strtok_r(NULL, ",", &save))
                ours |= strcmp(option, owner) == 0;
        }
        if (!ours || found == kNotMounted) found = ours ? kOurMount : kOtherMount;
    }
    free(line);
    fclose(table);
    return found;
}

// Detaches the image server's mount on the folder name of the place when the
// runtime that made it is gone: the lock on the folder under the mount is
// free (reached through a copy of the place's mount without the mounts on
// it) and the mount answers "not connected". Only root can; anyone else's
// mounts go with fusermount3 (auto_unmount). 1 when detached.
static int detach_dead_mount(int place, const char* name) {
    if (geteuid() != 0) return 0;
    const int tree = open_tree(place, "", AT_EMPTY_PATH | OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
    if (tree < 0) return 0;
    const int under = openat(tree, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(tree);
    if (under < 0) return 0;
    int detached = 0;
    // A runtime from before the lock that still runs answers; a server whose
    // runtime has ended answers "not connected" at once. Asked for the file
    // system's figures, which the kernel never caches as it does attributes.
    const int mounted = still_private(under) && flock(under, LOCK_EX | LOCK_NB) == 0
                            ? openat(place, name, O_PATH | O_NOFOLLOW | O_CLOEXEC)
                            : -1;
    struct statfs fs;
    if (mounted >= 0 && fstatfs(mounted, &fs) != 0 && errno == ENOTCONN) {
        // Relative to the place's descriptor: the path cannot lead elsewhere.
        char path[PATH_MAX];
        snprintf(path, sizeof path, "/proc/self/fd/%d/%s", place, name);
        detached = umount2(path, MNT_DETACH | UMOUNT_NOFOLLOW) == 0;
    }
    if (mounted >= 0) close(mounted);
    close(under);
    return detached;
}

// Removes the folder name of the place (with what is in it, for an extracted
// copy) if it is a folder of this user's of mode 0700 on the place's own file
// system whose lock can be taken.
static void remove_unlocked(int place, dev_t device, const char* name, int with_contents) {
    const int fd = openat(place, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st, named;
    if (fstat(fd, &st) == 0 && st.st_dev == device && still_private(fd) &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 && (!with_contents || remove_contents(fd) == 0) &&
        fstatat(place, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
        named.st_ino == st.st_ino)
        unlinkat(place, name, AT_REMOVEDIR);
    close(fd);
}

void sweep_leftovers(int place, const char* place_path) {
    struct stat at;
    const int listing = openat(place, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listing >= 0 ? fdopendir(listing) : NULL;
    if (dir == NULL || fstat(place, &at) != 0) {
        if (dir != NULL)
            closedir(dir);
        else if (listing >= 0)
            close(listing);
        return;
    }
    for (struct dirent* entry; (entry = readdir(dir)) != NULL;) {
        const char* kind = folder_kind(entry->d_name);
        char path[PATH_MAX];
        if (kind == NULL ||
            snprintf(path, sizeof path, "%s/%s", place_path, entry->d_name) >= (int)sizeof path)
            continue;
        const int mounted = mounted_on(path);
        if (mounted == kUnknown) break;
        const int mount_point = strcmp(kind, "mount") == 0;
        if (mounted == kOtherMount ||
            (mounted == kOurMount && !(mount_point && detach_dead_mount(place, entry->d_name))))
            continue;
        // A mount point is empty; anything in it was not put there by a runtime.
        remove_unlocked(place, at.st_dev, entry->d_name, !mount_point);
    }
    closedir(dir);
}
