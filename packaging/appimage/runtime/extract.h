#ifndef TAVIK_APPIMAGE_EXTRACT_H
#define TAVIK_APPIMAGE_EXTRACT_H

#include <squashfuse/squashfuse.h>

// Writes the tree of the squashfs image into the folder open as dirfd:
// folders, regular files and symbolic links with their permission bits
// (set-user-ID and set-group-ID dropped). Names that could leave the folder
// are refused; nothing is ever written through an existing link. Returns 0,
// or -1 after one line on standard error.
int extract_tree(sqfs* fs, int dirfd);

// The root folder's permission bits in the image.
int root_mode(sqfs* fs, mode_t* mode);

// Removes everything in the folder open as dirfd, without following symbolic
// links; folders without write permission are opened up first. 0, or -1.
int remove_contents(int dirfd);

#endif
