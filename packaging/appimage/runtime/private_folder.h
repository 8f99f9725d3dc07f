#ifndef TAVIK_APPIMAGE_PRIVATE_FOLDER_H
#define TAVIK_APPIMAGE_PRIVATE_FOLDER_H

#include <limits.h>
#include <stddef.h>

// A place where the runtime may make its mount point or its extracted copy.
struct place {
    const char* name;  // "$XDG_RUNTIME_DIR", "$TMPDIR" or "/tmp", for messages
    const char* path;  // as given; NULL when the variable is not set
    int fd;            // open when the place qualifies (open_place), else -1
    char resolved[PATH_MAX];
    char refused[128];  // why it was passed over, for the message when none did
};

// $XDG_RUNTIME_DIR, $TMPDIR and /tmp, best first, each path once, each opened
// with open_place (or given the reason it was refused). Returns how many of
// the three slots it filled.
size_t candidate_places(struct place places[3]);

// Opens path as a place to work in, or returns -1 and writes why to refused
// unless no other user can rename or remove what this user makes there: the
// folder is this user's, or root's with the sticky bit, and not writable by
// group or others without the sticky bit; every folder above it is this
// user's or root's, writable by no one else unless sticky. Elsewhere another
// user could swap the folder made there for one of their own between its
// making and its use. resolved gets the path without links, the one to name
// the folder by.
int open_place(const char* path, char resolved[PATH_MAX], char* refused, size_t refused_size);

// 1 when no program can be started from files under the place (noexec).
int place_is_noexec(int place);

struct private_folder {
    int place;  // the folder it is in (not owned)
    int fd;     // the folder itself, everything later is relative to it
    char name[32];
    char path[PATH_MAX];  // the place's path and name, for APPDIR and the mount
};

// Makes a new folder .KIND_tavik_XXXXXX in the place, owned by this user with
// mode 0700, and opens it, holding an exclusive lock on it (flock) for as long
// as the descriptor is open: what tells a live runtime's folder from one a
// dead runtime left. 0, or -1 with errno set.
int make_private_folder(int place, const char* place_path, const char* kind, struct private_folder* folder);

// 1 while the folder open as fd is still a folder of this user's with mode 0700.
int still_private(int fd);

// Removes the folder with everything in it, without following links, if it is
// still this user's private folder under its name. Closes its descriptor
// either way (not the place's). 0, or -1.
int remove_private_folder(struct private_folder* folder);

// Removes what runtimes that no longer run left in the place (open as place,
// named place_path): this user's .mount_tavik_* and .extract_tavik_* folders
// of mode 0700 whose lock can be taken; as root, first detaching such a
// mount of ours whose server is gone. Anything else is left alone.
void sweep_leftovers(int place, const char* place_path);

#endif
