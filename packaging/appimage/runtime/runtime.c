// The AppImage runtime: the ELF at the front of every Tavik AppImage. It finds
// the squashfs image appended to itself, makes it visible as a folder (a
// read-only FUSE mount served from this process or, where FUSE cannot be had,
// an extracted copy in a private folder), runs the folder's AppRun with the
// arguments, passes its exit status on and removes the folder again.
//
// The folder goes in the first of $XDG_RUNTIME_DIR, $TMPDIR and /tmp where no
// other user can rename it (see private_folder.h): FUSE is tried in each such
// place before an extracted copy, which also skips places mounted noexec.
// Once made, the folder is used through its descriptor only: written, run and
// removed relative to it. What runtimes that were killed outright left there
// is removed at start.
//
//   FILE.AppImage [ARG...]           run the application
//   FILE.AppImage --appimage-extract write the image's tree to ./squashfs-root
//   FILE.AppImage --appimage-offset  print where the image starts
//   FILE.AppImage --appimage-help    print this list
//
// Sets APPIMAGE (the file's absolute path), APPDIR (the folder), ARGV0 (the
// name this was started under) and OWD (the working folder at start).
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <squashfuse/ll.h>

#include "elf_size.h"
#include "extract.h"
#include "private_folder.h"

// Room for update information and a signature, where desktop tools look for
// them; empty: Tavik updates from its own signed feed.
__attribute__((section(".upd_info"), used)) static const char update_information[1024];
__attribute__((section(".sha256_sig"), used)) static const char signature[1024];

// kRefused: AppRun could not be started from that place (noexec, a security
// module); another place may do.
enum { kCannotRun = 127, kRefused = -1 };

static const char* program = "AppImage";
// The file running, whatever is at its path by now; the path is for APPIMAGE
// and messages only.
static const char self[] = "/proc/self/exe";
static char last_fuse_message[512];

static void complain(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "%s: ", program);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
}

// libfuse's own messages matter only when the extraction fallback fails too.
static void keep_fuse_message(enum fuse_log_level level, const char* format, va_list args) {
    (void)level;
    vsnprintf(last_fuse_message, sizeof last_fuse_message, format, args);
    last_fuse_message[strcspn(last_fuse_message, "\n")] = '\0';
}

// Children that have ended: with auto_unmount, libfuse starts fusermount3 for
// each mount attempt and waits for none of them.
static void reap_ended_children(void) {
    while (waitpid(-1, NULL, WNOHANG) > 0) {
    }
}

// --- the FUSE mount --------------------------------------------------------

struct mount {
    struct fuse_session* session;
    struct private_folder folder;
    pthread_t server;
};

static void* serve(void* session) {
    fuse_session_loop(session);
    return NULL;
}

// Mounts the image on a new folder in the place. -1 when that fails; *tried
// is set once FUSE was asked, that is once the place took a mount point.
static int mount_image(sqfs_ll* ll, struct place* place, struct mount* mount, int* tried) {
    static struct fuse_lowlevel_ops ops = {
        .getattr = sqfs_ll_op_getattr,
        .opendir = sqfs_ll_op_opendir,
        .releasedir = sqfs_ll_op_releasedir,
        .readdir = sqfs_ll_op_readdir,
        .lookup = sqfs_ll_op_lookup,
        .open = sqfs_ll_op_open,
        .create = sqfs_ll_op_create,
        .release = sqfs_ll_op_release,
        .read = sqfs_ll_op_read,
        .readlink = sqfs_ll_op_readlink,
        .listxattr = sqfs_ll_op_listxattr,
        .getxattr = sqfs_ll_op_getxattr,
        .forget = sqfs_ll_op_forget,
        .statfs = stfs_ll_op_statfs,
    };
    if (make_private_folder(place->fd, place->resolved, "mount", &mount->folder) != 0) {
        snprintf(place->refused, sizeof place->refused, "cannot make a folder there: %s", strerror(errno));
        return -1;
    }
    *tried = 1;
    // root mounts directly; anyone else through the set-user-ID fusermount3,
    // which libfuse only asks when /dev/fuse opens but mounting is refused,
    // unless auto_unmount is on. That also has fusermount3 unmount should
    // this process be killed outright.
    char options[] = "ro,nodev,nosuid,subtype=tavik-appimage,auto_unmount";
    if (geteuid() == 0) options[strlen(options) - strlen(",auto_unmount")] = '\0';
    char* fuse_argv[] = {(char*)program, "-o", options, NULL};
    struct fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
    mount->session = fuse_session_new(&args, &ops, sizeof ops, ll);
    // fusermount3 writes its refusals to standard error itself; a refusal
    // only means the extracted copy is used instead.
    int saved_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_stderr >= 0 && null >= 0) dup2(null, STDERR_FILENO);
    int mounted = mount->session != NULL && fuse_session_mount(mount->session, mount->folder.path) == 0;
    if (saved_stderr >= 0 && null >= 0) dup2(saved_stderr, STDERR_FILENO);
    if (saved_stderr >= 0) close(saved_stderr);
    if (null >= 0) close(null);
    if (!mounted) {
        if (mount->session != NULL) fuse_session_destroy(mount->session);
        remove_private_folder(&mount->folder);
        return -1;
    }
    // The application must not inherit the connection to the kernel.
    fcntl(fuse_session_fd(mount->session), F_SETFD, FD_CLOEXEC);
    if (pthread_create(&mount->server, NULL, serve, mount->session) != 0) {
        fuse_session_unmount(mount->session);
        fuse_session_destroy(mount->session);
        remove_private_folder(&mount->folder);
        return -1;
    }
    return 0;
}

// The mounted image's root, reached through the folder's name in its place:
// a folder on another file system than the one it was made on.
static int open_mounted_root(const struct private_folder* folder) {
    int root = openat(folder->place, folder->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat mounted, under;
    if (root >= 0 && (fstat(root, &mounted) != 0 || fstat(folder->fd, &under) != 0 ||
                      mounted.st_dev == under.st_dev || !still_private(folder->fd))) {
        close(root);
        return -1;
    }
    return root;
}

// Lazily, so that a process the application left behind with a file open
// cannot keep the mount point; its reads fail once this process has ended.
static void unmount_image(struct mount* mount) {
    fuse_session_exit(mount->session);
    fuse_session_unmount(mount->session);
    if (remove_private_folder(&mount->folder) != 0) complain("cannot remove %s", mount->folder.path);
}

// --- running AppRun --------------------------------------------------------

static int exit_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return kCannotRun;
}

// In the child, between fork and exec: AppRun gets standard input, output and
// error, nothing else this process has open (libfuse leaves sockets behind).
static void close_on_exec_above_standard(void) {
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11.
    struct rlimit limit;
    const rlim_t last =
        getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? limit.rlim_cur : 65536;
    for (rlim_t fd = 3; fd < last; ++fd)
        fcntl((int)fd, F_SETFD, FD_CLOEXEC);
}

// Runs AppRun from the folder open as dirfd (named appdir for APPDIR) and
// waits for it. kRefused when may_refuse and the exec was refused by
// permission; the folder is then left for the next place to try.
static int run_app(int dirfd, const char* appdir, char** argv, const sigset_t* handled, int may_refuse) {
    char* app_run = NULL;
    if (asprintf(&app_run, "%s/AppRun", appdir) < 0) return kCannotRun;
    setenv("APPDIR", appdir, 1);
    argv[0] = app_run;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        complain("cannot start %s: %s", app_run, strerror(errno));
        free(app_run);
        return kCannotRun;
    }

    const pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) {
        complain("cannot start %s: %s", app_run, strerror(errno));
        close(report[0]);
        close(report[1]);
        free(app_run);
        return kCannotRun;
    }
    if (child == 0) {
        // Killed outright, this process can no longer serve the mount or
        // remove the folder: the application must not go on running from it.
        // Checked after setting, should this process have ended before.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(kCannotRun);
        sigprocmask(SIG_UNBLOCK, handled, NULL);
        close_on_exec_above_standard();
        execveat(dirfd, "AppRun", argv, environ, 0);
        // Only reached when the exec failed; the parent says why.
        int error = errno;
        if (write(report[1], &error, sizeof error) < 0) {
        }
        _exit(kCannotRun);
    }
    close(report[1]);
    int error = 0;
    ssize_t got;
    do {
        got = read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == (ssize_t)sizeof error) {
        waitpid(child, NULL, 0);
        const int refused = may_refuse && (error == EACCES || error == EPERM);
        if (!refused) complain("cannot run %s: %s", app_run, strerror(error));
        free(app_run);
        return refused ? kRefused : kCannotRun;
    }
    free(app_run);

    // Termination requests go on to the application; this process stays to
    // clean up once it has ended, and reaps every child that ends meanwhile.
    for (;;) {
        siginfo_t info;
        if (sigwaitinfo(handled, &info) < 0) continue;
        if (info.si_signo != SIGCHLD) {
            kill(child, info.si_signo);
            continue;
        }
        int status = 0, app_status = -1;
        for (pid_t done; (done = waitpid(-1, &status, WNOHANG)) > 0;)
            if (done == child) app_status = exit_status(status);
        if (app_status >= 0) return app_status;
    }
}

// Extracts the image into a new folder of the place and runs AppRun from it.
// kRefused, with the reason in the place, when the place cannot take the copy
// or run it.
static int run_extracted(sqfs* fs, struct place* place, char** argv, const sigset_t* handled) {
    struct private_folder folder;
    if (place_is_noexec(place->fd)) {
        snprintf(place->refused, sizeof place->refused, "mounted noexec");
        return kRefused;
    }
    if (make_private_folder(place->fd, place->resolved, "extract", &folder) != 0) {
        snprintf(place->refused, sizeof place->refused, "cannot make a folder there: %s", strerror(errno));
        return kRefused;
    }
    int status = kRefused;
    if (extract_tree(fs, folder.fd) != 0 || !still_private(folder.fd))
        snprintf(place->refused, sizeof place->refused, "cannot extract the image there");
    else if ((status = run_app(folder.fd, folder.path, argv, handled, 1)) == kRefused)
        snprintf(place->refused, sizeof place->refused, "starting AppRun there was refused");
    if (remove_private_folder(&folder) != 0) complain("cannot remove %s completely", folder.path);
    return status;
}

// One message for a start that found no way to run the image: why each place
// was passed over, and whether FUSE was tried at all.
static void say_why_not(const struct place* places, size_t count, int fuse_tried) {
    if (fuse_tried)
        complain(
            "cannot mount the image (%s) nor extract it to a folder of this user's that can run programs:",
            last_fuse_message[0] ? last_fuse_message : "no FUSE");
    else
        complain(
            "cannot run the image: no folder of this user's takes a mount point or an extracted copy "
            "(so FUSE was not tried):");
    for (size_t i = 0; i < count; ++i) {
        const struct place* place = &places[i];
        if (place->path == NULL || strcmp(place->name, place->path) == 0)
            fprintf(stderr, "  %s: %s\n", place->name, place->refused);
        else
            fprintf(stderr, "  %s (%s): %s\n", place->name, place->path, place->refused);
    }
}

// Every signal whose default action ends the process and that can be caught,
// including the real-time ones the C library leaves to programs.
static void terminating_signals(sigset_t* set) {
    static const int standard[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
                                   SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
                                   SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGSYS};
    sigemptyset(set);
    for (size_t i = 0; i < sizeof standard / sizeof standard[0]; ++i)
        sigaddset(set, standard[i]);
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number)
        sigaddset(set, number);
}

static int run(const char* image, off_t offset, char** argv) {
    sqfs_ll* ll = sqfs_ll_open(self, (size_t)offset);
    if (ll == NULL) {
        complain("%s holds no usable squashfs image at offset %lld", image, (long long)offset);
        return kCannotRun;
    }
    fcntl(ll->fs.fd, F_SETFD, FD_CLOEXEC);

    // Blocked in every thread from here on; the main thread takes them in
    // turn and passes them on to the application, which gets them back
    // unblocked, and cleans up once it has ended.
    sigset_t handled;
    terminating_signals(&handled);
    sigaddset(&handled, SIGCHLD);
    sigprocmask(SIG_BLOCK, &handled, NULL);

    struct place places[3];
    const size_t count = candidate_places(places);
    for (size_t i = 0; i < count; ++i)
        if (places[i].fd >= 0) sweep_leftovers(places[i].fd, places[i].resolved);
    fuse_set_log_func(keep_fuse_message);
    int fuse_tried = 0;
    for (size_t i = 0; i < count; ++i) {
        struct mount mount;
        if (places[i].fd < 0 || mount_image(ll, &places[i], &mount, &fuse_tried) != 0) continue;
        for (size_t j = 0; j < count; ++j)
            if (j != i && places[j].fd >= 0) close(places[j].fd);
        int root = open_mounted_root(&mount.folder);
        int status = kCannotRun;
        if (root >= 0) {
            status = run_app(root, mount.folder.path, argv, &handled, 0);
            close(root);
        } else {
            complain("the image mounted on %s is not there", mount.folder.path);
        }
        unmount_image(&mount);
        // The server thread may still be reading from the closed connection;
        // ending the process ends it.
        fflush(NULL);
        _exit(status);
    }
    reap_ended_children();

    // No FUSE here (no /dev/fuse, no fusermount3, mounting refused): run from
    // an extracted copy instead.
    for (size_t i = 0; i < count; ++i) {
        if (places[i].fd < 0) continue;
        int status = run_extracted(&ll->fs, &places[i], argv, &handled);
        if (status != kRefused) return status;
        close(places[i].fd);
    }
    say_why_not(places, count, fuse_tried);
    return kCannotRun;
}

static int extract_here(const char* image, off_t offset) {
    const char* target = "squashfs-root";
    sqfs fs;
    sqfs_fd_t fd;
    if (sqfs_fd_open(self, &fd, false) != SQFS_OK || sqfs_init(&fs, fd, (size_t)offset) != SQFS_OK) {
        complain("%s holds no usable squashfs image at offset %lld", image, (long long)offset);
        return 1;
    }
    mode_t mode = 0755;
    root_mode(&fs, &mode);
    if (mkdir(target, 0700) != 0) {
        complain("cannot create %s: %s", target, strerror(errno));
        return 1;
    }
    int dirfd = open(target, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int result = dirfd >= 0 && extract_tree(&fs, dirfd) == 0 && fchmod(dirfd, mode) == 0 ? 0 : 1;
    if (dirfd >= 0) close(dirfd);
    sqfs_destroy(&fs);
    return result;
}

// Started with standard input, output or error closed, the runtime's own
// files would take their numbers: AppRun would find its standard error
// missing and the image's descriptor swapped for /dev/null while mounting.
static void open_standard_descriptors(void) {
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0) continue;
        const int null = open("/dev/null", O_RDWR);  // the lowest free number: fd
        if (null > 2) close(null);
    }
}

int main(int argc, char** argv) {
    open_standard_descriptors();
    if (argc > 0 && argv[0][0] != '\0') {
        const char* slash = strrchr(argv[0], '/');
        program = slash != NULL ? slash + 1 : argv[0];
    }
    char* image = realpath(self, NULL);
    int fd = image != NULL ? open(self, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        complain("cannot open its own file: %s", strerror(errno));
        return kCannotRun;
    }
    const char* error = NULL;
    off_t offset = elf_size(fd, &error);
    close(fd);
    if (offset < 0) {
        complain("cannot read its own file: %s", error);
        return kCannotRun;
    }

    if (argc > 1 && strncmp(argv[1], "--appimage-", 11) == 0) {
        const char* option = argv[1] + 11;
        if (strcmp(option, "offset") == 0) {
            printf("%lld\n", (long long)offset);
            return 0;
        }
        if (strcmp(option, "extract") == 0) {
            if (argc == 2) return extract_here(image, offset);
            complain("--appimage-extract takes no arguments; it extracts everything to ./squashfs-root");
            return 2;
        }
        if (strcmp(option, "help") == 0) {
            printf(
                "usage: %s [ARG...]            run the application\n"
                "       %s --appimage-extract  write the image's files to ./squashfs-root\n"
                "       %s --appimage-offset   print where the image starts in this file\n",
                program, program, program);
            return 0;
        }
        complain("unknown option %s (see --appimage-help)", argv[1]);
        return 2;
    }

    char owd[PATH_MAX];
    setenv("APPIMAGE", image, 1);
    setenv("ARGV0", argc > 0 ? argv[0] : "", 1);
    if (getcwd(owd, sizeof owd) != NULL) setenv("OWD", owd, 1);
    // argv[0] becomes AppRun's path; argc == 0 still leaves room for it.
    char* none[] = {NULL, NULL};
    return run(image, offset, argc > 0 ? argv : none);
}
