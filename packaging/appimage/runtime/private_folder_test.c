// The places the runtime works in and what it leaves there: why a place is
// refused, that a folder it makes is locked for its life, and that the sweep
// at start removes exactly what a dead runtime left, nothing of anyone else's.
//
//   private_folder_test   as root it also checks folders of another user
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "private_folder.h"

// Owner that chown gives to "others" and ".extract_tavik_Other1" when the test runs as root; the
// cases expect both to be treated as another user's.
enum { kOtherUser = 2001 };

// main's exit status comes from failed.
static int passed, failed;

// Counts each result and prints only failures; an empty detail prints just "FAIL name".
static void check(int ok, const char* what, const char* detail) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        printf("FAIL %s%s%s\n", what, detail[0] ? ": " : "", detail);
    }
}

// Short, so that every path below it fits.
static char scratch[512];

// Joins under scratch; out must hold PATH_MAX bytes, and longer results are cut short.
static void path_of(char* out, const char* name) {
    snprintf(out, PATH_MAX, "%s/%s", scratch, name);
}

// chmod after mkdir sets the exact mode, which the umask would otherwise trim (0777 under umask
// 022 would become 0755). A setup failure exits with 2, apart from test failures, which exit with
// 1.
static void make_folder(const char* name, mode_t mode) {
    char path[PATH_MAX];
    path_of(path, name);
    if (mkdir(path, 0700) != 0 || chmod(path, mode) != 0) {
        perror(path);
        exit(2);
    }
}

static void make_file(const char* name, mode_t mode) {
    char path[PATH_MAX];
    path_of(path, name);
    // O_EXCL makes a name left over from earlier setup abort instead of reusing it.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 || write(fd, "x", 1) != 1) {
        perror(path);
        exit(2);
    }
    close(fd);
}

static int exists(const char* name) {
    char path[PATH_MAX];
    struct stat st;
    path_of(path, name);
    // lstat, so a link counts as present by itself, whatever it points to.
    return lstat(path, &st) == 0;
}

static void test_refused_places(void) {
    const int root = geteuid() == 0;
    make_folder("own", 0700);
    make_folder("shared", 0777);
    make_folder("shared/below", 0700);
    make_folder("sticky", 01777);
    make_folder("group", 0770);
    make_file("file", 0600);
    make_folder("others", 0700);
    make_folder("others/below", 0700);
    // The "others" cases need a folder owned by someone else, which only root can make.
    if (root) {
        char path[PATH_MAX];
        path_of(path, "others");
        if (chown(path, kOtherUser, kOtherUser) != 0) exit(2);
    }
    const struct {
        const char* name;     // below the scratch folder; "relative" stands for a relative path
        const char* refused;  // NULL: taken
        int needs_root;
    } cases[] = {
        {"own", NULL, 0},
        {"sticky", NULL, 0},
        {"shared", "writable by others without the sticky bit", 0},
        {"group", "writable by others without the sticky bit", 0},
        {"shared/below", "a folder above it, %s/shared, is writable by others without the sticky bit", 0},
        {"file", "not a folder", 0},
        {"missing", "missing", 0},
        {"relative", "not an absolute path", 0},
        {"others", "another user's", 1},
        {"others/below", "a folder above it, %s/others, is another user's", 1},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        if (cases[i].needs_root && !root) continue;
        char path[PATH_MAX], expected[256] = "", resolved[PATH_MAX], refused[128] = "";
        // "tmp" has no leading slash, so it must be refused as relative.
        if (strcmp(cases[i].name, "relative") == 0)
            snprintf(path, sizeof path, "tmp");
        else
            path_of(path, cases[i].name);
        // The %s in a message becomes the scratch path; messages without %s ignore the extra
        // argument.
        if (cases[i].refused != NULL) snprintf(expected, sizeof expected, cases[i].refused, scratch);
        const int fd = open_place(path, resolved, refused, sizeof refused);
        char detail[512];
        snprintf(detail, sizeof detail, "got %s \"%s\", expected %s \"%s\"", fd >= 0 ? "taken" : "refused",
                 refused, cases[i].refused ? "refused" : "taken", expected);
        // Passes when a taken case opened, or a refused case failed with exactly the expected
        // reason.
        check(cases[i].refused == NULL ? fd >= 0 : fd < 0 && strcmp(refused, expected) == 0, cases[i].name,
              detail);
        if (fd >= 0) close(fd);
    }
}

// A dead runtime's extracted copy: folders (one read-only), files, and a link
// to a file outside, which must survive.
static void leave_extracted_copy(const char* name) {
    // path holds names relative to scratch, and path_of puts scratch in front of them.
    char path[128], outside[PATH_MAX], link[PATH_MAX];
    make_folder(name, 0700);
    snprintf(path, sizeof path, "%s/usr", name);
    make_folder(path, 0700);
    snprintf(path, sizeof path, "%s/usr/AppRun", name);
    make_file(path, 0755);
    snprintf(path, sizeof path, "%s/usr", name);
    path_of(link, path);
    // Made read-only only after AppRun is inside it, so the sweep must get through a folder it
    // cannot write.
    chmod(link, 0555);
    path_of(outside, "outside");
    snprintf(path, sizeof path, "%s/link", name);
    path_of(link, path);
    // Absolute link to a file outside the copy; removing the copy must not follow it.
    if (symlink(outside, link) != 0) exit(2);
}

// Fills scratch with dead, live and look-alike leftovers, sweeps it once and checks which names
// survive.
static void test_sweep(void) {
    const int root = geteuid() == 0;
    make_file("outside", 0600);
    leave_extracted_copy(".extract_tavik_Dead01");
    make_folder(".mount_tavik_Dead02", 0700);
    // A live runtime's, locked through a descriptor of its own.
    leave_extracted_copy(".extract_tavik_Live01");
    char path[PATH_MAX];
    path_of(path, ".extract_tavik_Live01");
    const int live = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // flock locks belong to this open file description, so the sweep's own open cannot take it.
    // LOCK_NB keeps setup from blocking.
    if (live < 0 || flock(live, LOCK_EX | LOCK_NB) != 0) exit(2);
    // One being made: mode 0500 until its lock is on.
    make_folder(".extract_tavik_Being1", 0500);
    // Mode 0755 rather than 0700, so it must be kept.
    make_folder(".extract_tavik_Open01", 0755);
    // The cases expect a mount folder that still holds a file to stay, unlike the empty Dead02.
    make_folder(".mount_tavik_Full01", 0700);
    make_file(".mount_tavik_Full01/kept", 0600);
    make_file(".extract_tavik_File01", 0600);
    make_folder("target", 0700);
    make_file("target/kept", 0600);
    // A link named like a leftover, whose target and contents must stay.
    path_of(path, ".extract_tavik_Link01");
    char target[PATH_MAX];
    path_of(target, "target");
    if (symlink(target, path) != 0) exit(2);
    // One character too many after the prefix, then an odd character, then an unknown prefix, and
    // finally another user's folder: each is expected to be left.
    make_folder(".extract_tavik_Long012", 0700);
    make_folder(".extract_tavik_Bad!01", 0700);
    make_folder(".other_tavik_Dead03", 0700);
    make_folder(".extract_tavik_Other1", 0700);
    if (root) {
        path_of(path, ".extract_tavik_Other1");
        if (chown(path, kOtherUser, kOtherUser) != 0) exit(2);
    }

    char resolved[PATH_MAX], refused[128];
    // scratch is already resolved in main, so the place must be taken here.
    const int place = open_place(scratch, resolved, refused, sizeof refused);
    if (place < 0) {
        printf("FAIL scratch folder refused: %s\n", refused);
        exit(2);
    }
    // A folder made now is locked, so it survives the sweep too.
    struct private_folder made;
    check(make_private_folder(place, resolved, "extract", &made) == 0, "make_private_folder",
          strerror(errno));
    struct stat st;
    check(fstat(made.fd, &st) == 0 && (st.st_mode & 07777) == 0700, "a new folder has mode 0700", "");
    path_of(path, made.name);
    const int other = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A second open gets its own file description, so its flock meets made's lock and fails with
    // EWOULDBLOCK.
    check(other >= 0 && flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK,
          "a new folder is locked", strerror(errno));
    if (other >= 0) close(other);

    sweep_leftovers(place, resolved);

    const struct {
        const char* name;
        int kept;
        int needs_root;
    } cases[] = {
        {".extract_tavik_Dead01", 0, 0},
        {".mount_tavik_Dead02", 0, 0},
        {".extract_tavik_Live01", 1, 0},
        {".extract_tavik_Live01/usr/AppRun", 1, 0},
        {made.name, 1, 0},
        {".extract_tavik_Being1", 1, 0},
        {".extract_tavik_Open01", 1, 0},
        {".mount_tavik_Full01/kept", 1, 0},
        {".extract_tavik_File01", 1, 0},
        {".extract_tavik_Link01", 1, 0},
        {"target/kept", 1, 0},
        {".extract_tavik_Long012", 1, 0},
        {".extract_tavik_Bad!01", 1, 0},
        {".other_tavik_Dead03", 1, 0},
        {".extract_tavik_Other1", 1, 1},
        {"outside", 1, 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        if (cases[i].needs_root && !root) continue;
        // The detail names the wrong outcome: "removed" for a name that should have stayed.
        check(exists(cases[i].name) == cases[i].kept, cases[i].name, cases[i].kept ? "removed" : "left");
    }
    check(remove_private_folder(&made) == 0 && !exists(made.name), "remove_private_folder", "");
    close(live);
    close(place);
}

int main(void) {
    snprintf(scratch, sizeof scratch, "%s/private-folder-test-XXXXXX",
             getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    if (mkdtemp(scratch) == NULL) {
        perror("mkdtemp");
        return 2;
    }
    char real[PATH_MAX];
    // Resolved so that the expected messages, which name folders above, match the path without
    // links; it must still fit scratch.
    if (realpath(scratch, real) == NULL || strlen(real) >= sizeof scratch) return 2;
    memcpy(scratch, real, strlen(real) + 1);
    // In $TMPDIR or /tmp: a place the checks take, with no folder above it
    // that others could rename in.
    test_refused_places();
    test_sweep();
    char command[2 * sizeof scratch + 32];
    // u+rwx first: the 0555 usr and the 0500 Being1 folders would stop rm from emptying them.
    snprintf(command, sizeof command, "chmod -R u+rwx '%s'; rm -rf '%s'", scratch, scratch);
    if (system(command) != 0) printf("could not remove %s\n", scratch);
    printf("%d passed, %d failed\n", passed, failed);
    // 0 when every check passed, 1 otherwise; setup failures exited earlier with 2.
    return failed == 0 ? 0 : 1;
}
