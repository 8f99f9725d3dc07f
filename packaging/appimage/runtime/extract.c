/*
 * Writes the tree of a squashfs image into a folder, and removes everything in a folder.
 * extract_tree walks the image with the squashfuse traversal and keeps a stack of descriptors for
 * the folders it creates. It creates each entry relative to its parent's descriptor, regular files
 * through write_file and links through write_link, and sets each folder's permissions only when
 * the traversal leaves that folder. root_mode reads the root folder's bits separately.
 * remove_contents deletes recursively through remove_below, by descriptor and without following
 * links.
 */
#define _GNU_SOURCE
#include "extract.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// kChunk (128 KiB) is the size of the copy buffer; kMaxDepth bounds the folder stack, so deeper
// trees are refused rather than run past the array.
enum { kChunk = 1 << 17, kMaxDepth = 256 };

// A folder being filled: its descriptor and the mode to give it once its entries are written.
struct level {
    int fd;
    mode_t mode;
};

// Only a single non-empty path component other than "." or ".." is accepted, so every entry stays
// directly inside its parent.
static int safe_name(const char* name) {
    return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && strchr(name, '/') == NULL;
}

// Always returns -1, so callers can return or assign its result directly; the errno text is added
// only when error is non-zero.
static int fail(const char* path, const char* what, int error) {
    fprintf(stderr, "cannot extract %s: %s%s%s\n", path, what, error != 0 ? ": " : "",
            error != 0 ? strerror(error) : "");
    return -1;
}

static int write_file(sqfs* fs, sqfs_inode* inode, int dirfd, const char* name, const char* path,
                      char* buffer) {
    // O_EXCL: an entry of the same name already there (a crafted image may
    // repeat names, one of them a link) is an error, never a target.
    int fd = openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(path, "create", errno);
    uint64_t size = inode->xtra.reg.file_size;
    for (uint64_t at = 0; at < size;) {
        // Copied in chunks of at most kChunk: a 300000-byte file takes 131072, 131072 and 37856
        // bytes.
        sqfs_off_t count = (sqfs_off_t)(size - at < kChunk ? size - at : kChunk);
        // A read that yields nothing would never advance at, so a count of 0 or less is treated as
        // damage.
        if (sqfs_read_range(fs, inode, (sqfs_off_t)at, &count, buffer) != SQFS_OK || count <= 0) {
            close(fd);
            return fail(path, "damaged image", 0);
        }
        // write may write only part of the buffer; the loop continues until the whole chunk is
        // out.
        for (sqfs_off_t written = 0; written < count;) {
            ssize_t n = write(fd, buffer + written, (size_t)(count - written));
            if (n < 0) {
                int error = errno;
                close(fd);
                return fail(path, "write", error);
            }
            written += n;
        }
        at += (uint64_t)count;
    }
    // Masking with 0777 drops the set-user-ID, set-group-ID and sticky bits.
    if (fchmod(fd, inode->base.mode & 0777) != 0 || close(fd) != 0) return fail(path, "finish", errno);
    return 0;
}

static int write_link(sqfs* fs, sqfs_inode* inode, int dirfd, const char* name, const char* path) {
    size_t size = 0;
    // The length is asked for first with no buffer; the buffer is then one byte longer for the
    // terminator, and that larger size goes to the second call.
    if (sqfs_readlink(fs, inode, NULL, &size) != SQFS_OK) return fail(path, "damaged image", 0);
    char* target = malloc(size + 1);
    if (target == NULL) return fail(path, "out of memory", 0);
    size += 1;
    int result = 0;
    if (sqfs_readlink(fs, inode, target, &size) != SQFS_OK)
        result = fail(path, "damaged image", 0);
    else if (symlinkat(target, dirfd, name) != 0)
        result = fail(path, "link", errno);
    free(target);
    return result;
}

int root_mode(sqfs* fs, mode_t* mode) {
    sqfs_inode root;
    if (sqfs_inode_get(fs, &root, sqfs_inode_root(fs)) != SQFS_OK) return -1;
    *mode = root.base.mode & 01777;
    return 0;
}

int extract_tree(sqfs* fs, int dirfd) {
    sqfs_traverse trv;
    if (sqfs_traverse_open(&trv, fs, sqfs_inode_root(fs)) != SQFS_OK) return fail("/", "damaged image", 0);
    struct level stack[kMaxDepth];
    size_t depth = 0;
    char* buffer = malloc(kChunk);
    int result = buffer == NULL ? fail("/", "out of memory", 0) : 0;
    sqfs_err err = SQFS_OK;
    // Stops at the first failure or when the traversal ends; err, checked after the loop, tells a
    // clean end apart from a failed one.
    while (result == 0 && sqfs_traverse_next(&trv, &err)) {
        if (trv.dir_end) {
            // More folder ends than folders opened means the traversal's structure is broken.
            if (depth == 0) {
                result = fail(trv.path, "damaged image", 0);
                break;
            }
            // Permissions last, so a read-only folder can still be filled.
            struct level done = stack[--depth];
            if (fchmod(done.fd, done.mode) != 0) result = fail(trv.path, "permissions", errno);
            close(done.fd);
            continue;
        }
        const char* name = sqfs_dentry_name(&trv.entry);
        if (name == NULL || !safe_name(name)) {
            result = fail(trv.path, "unsafe name", 0);
            break;
        }
        const int parent = depth == 0 ? dirfd : stack[depth - 1].fd;
        sqfs_inode inode;
        if (sqfs_inode_get(fs, &inode, sqfs_dentry_inode(&trv.entry)) != SQFS_OK) {
            result = fail(trv.path, "damaged image", 0);
            break;
        }
        switch (inode.base.inode_type) {
            case SQUASHFS_DIR_TYPE:
            case SQUASHFS_LDIR_TYPE: {
                if (depth == kMaxDepth) {
                    result = fail(trv.path, "folders nested too deep", 0);
                    break;
                }
                // Made 0700 so that it stays writable while it is filled; it fails if the name
                // exists, so a repeated name is an error.
                if (mkdirat(parent, name, 0700) != 0) {
                    result = fail(trv.path, "create folder", errno);
                    break;
                }
                // O_NOFOLLOW refuses a link that has replaced the folder just made.
                int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) {
                    result = fail(trv.path, "open folder", errno);
                    break;
                }
                stack[depth++] = (struct level){fd, inode.base.mode & 01777};
                break;
            }
            case SQUASHFS_REG_TYPE:
            case SQUASHFS_LREG_TYPE:
                result = write_file(fs, &inode, parent, name, trv.path, buffer);
                break;
            case SQUASHFS_SYMLINK_TYPE:
            case SQUASHFS_LSYMLINK_TYPE:
                result = write_link(fs, &inode, parent, name, trv.path);
                break;
            default:
                // Devices, pipes and sockets have no place in an application image.
                fprintf(stderr, "skipping %s: not a file, folder or link\n", trv.path);
                break;
        }
    }
    if (result == 0 && err != SQFS_OK) result = fail("/", "damaged image", 0);
    // After a failure, folders still open are closed without their image modes applied.
    while (depth > 0)
        close(stack[--depth].fd);
    sqfs_traverse_close(&trv);
    free(buffer);
    return result;
}

// Takes ownership of dirfd: it is closed through closedir, or directly if fdopendir fails. It
// keeps going after an entry fails and returns -1 if any entry did.
static int remove_below(int dirfd) {
    DIR* dir = fdopendir(dirfd);
    if (dir == NULL) {
        close(dirfd);
        return -1;
    }
    int result = 0;
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        struct stat st;
        if (fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            result = -1;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // Gives the owner full access first so that the folder's entries can be removed; a
            // failure here shows up later as a failed unlink.
            fchmodat(dirfd, entry->d_name, 0700, AT_SYMLINK_NOFOLLOW);
            int child = openat(dirfd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0 || remove_below(child) != 0 || unlinkat(dirfd, entry->d_name, AT_REMOVEDIR) != 0)
                result = -1;
        } else if (unlinkat(dirfd, entry->d_name, 0) != 0) {
            result = -1;
        }
    }
    closedir(dir);
    return result;
}

int remove_contents(int dirfd) {
    // A descriptor of its own: readdir's position is not shared with dirfd's.
    int own = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The copy is handed to remove_below, which closes it, while the caller's dirfd stays open.
    return own >= 0 ? remove_below(own) : -1;
}
