// The AppImage runtime: the ELF at the front of every Tavik AppImage. It finds
// the squashfs image appended to itself, makes it visible as a folder (a
// read-only FUSE mount served from this process or, where FUSE cannot be had,
// an extracted copy in a private temporary folder), runs the folder's AppRun
// with the arguments, passes its exit status on and removes the folder again.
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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <squashfuse/ll.h>

#include "elf_size.h"
#include "extract.h"

// Room for update information and a signature, where desktop tools look for
// them; empty: Tavik updates from its own signed feed.
__attribute__((section(".upd_info"), used)) static const char update_information[1024];
__attribute__((section(".sha256_sig"), used)) static const char signature[1024];

enum { kCannotRun = 127 };

static const char* program = "AppImage";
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

static const char* temporary_base(void) {
    const char* base = getenv("TMPDIR");
    return base != NULL && base[0] == '/' ? base : "/tmp";
}

static char* temporary_folder(const char* kind) {
    char* path = NULL;
    if (asprintf(&path, "%s/.%s_tavik_XXXXXX", temporary_base(), kind) < 0) return NULL;
    if (mkdtemp(path) == NULL) {  // mode 0700
        complain("cannot make a folder in %s: %s", temporary_base(), strerror(errno));
        free(path);
        return NULL;
    }
    return path;
}

// --- the FUSE mount --------------------------------------------------------

struct mount {
    struct fuse_session* session;
    char* path;
    pthread_t server;
};

static void* serve(void* session) {
    fuse_session_loop(session);
    return NULL;
}

static int mount_image(sqfs_ll* ll, struct mount* mount) {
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
    mount->path = temporary_folder("mount");
    if (mount->path == NULL) return -1;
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
    int saved_stderr = dup(STDERR_FILENO);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_stderr >= 0 && null >= 0) dup2(null, STDERR_FILENO);
    int mounted = mount->session != NULL && fuse_session_mount(mount->session, mount->path) == 0;
    if (saved_stderr >= 0 && null >= 0) dup2(saved_stderr, STDERR_FILENO);
    if (saved_stderr >= 0) close(saved_stderr);
    if (null >= 0) close(null);
    if (!mounted) {
        if (mount->session != NULL) fuse_session_destroy(mount->session);
        rmdir(mount->path);
        free(mount->path);
        return -1;
    }
    // The application must not inherit the connection to the kernel.
    fcntl(fuse_session_fd(mount->session), F_SETFD, FD_CLOEXEC);
    if (pthread_create(&mount->server, NULL, serve, mount->session) != 0) {
        fuse_session_unmount(mount->session);
        fuse_session_destroy(mount->session);
        rmdir(mount->path);
        free(mount->path);
        return -1;
    }
    return 0;
}

// Lazily, so that a process the application left behind with a file open
// cannot keep the mount point; its reads fail once this process has ended.
static void unmount_image(struct mount* mount) {
    fuse_session_exit(mount->session);
    fuse_session_unmount(mount->session);
    if (rmdir(mount->path) != 0) complain("cannot remove %s: %s", mount->path, strerror(errno));
}

// --- running AppRun --------------------------------------------------------

static int exit_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return kCannotRun;
}

static int run_app(const char* appdir, char** argv, const sigset_t* handled) {
    char* app_run = NULL;
    if (asprintf(&app_run, "%s/AppRun", appdir) < 0) return kCannotRun;
    char* message = NULL;
    if (asprintf(&message, "%s: cannot run %s: ", program, app_run) < 0) return kCannotRun;
    setenv("APPDIR", appdir, 1);
    argv[0] = app_run;

    pid_t child = fork();
    if (child < 0) {
        complain("cannot start %s: %s", app_run, strerror(errno));
        return kCannotRun;
    }
    if (child == 0) {
        sigprocmask(SIG_UNBLOCK, handled, NULL);
        execv(app_run, argv);
        const char* why = strerror(errno);
        if (write(STDERR_FILENO, message, strlen(message)) < 0 ||
            write(STDERR_FILENO, why, strlen(why)) < 0 || write(STDERR_FILENO, "\n", 1) < 0) {
        }
        _exit(kCannotRun);
    }
    free(message);

    // Termination requests go on to the application; this process stays to
    // clean up once it has ended.
    for (;;) {
        siginfo_t info;
        if (sigwaitinfo(handled, &info) < 0) continue;
        if (info.si_signo != SIGCHLD) {
            kill(child, info.si_signo);
            continue;
        }
        int status = 0;
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            free(app_run);
            return exit_status(status);
        }
    }
}

static int extract_to_new_folder(sqfs* fs, char** folder) {
    *folder = temporary_folder("extract");
    if (*folder == NULL) return -1;
    int fd = open(*folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || extract_tree(fs, fd) != 0) {
        if (fd >= 0) close(fd);
        remove_tree(*folder);
        free(*folder);
        *folder = NULL;
        return -1;
    }
    close(fd);
    return 0;
}

static int run(const char* image, off_t offset, char** argv) {
    sqfs_ll* ll = sqfs_ll_open(image, (size_t)offset);
    if (ll == NULL) {
        complain("%s holds no usable squashfs image at offset %lld", image, (long long)offset);
        return kCannotRun;
    }
    fcntl(ll->fs.fd, F_SETFD, FD_CLOEXEC);

    // Blocked in every thread from here on; the main thread takes them in
    // turn, the application gets them back unblocked.
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGCHLD);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGHUP);
    sigprocmask(SIG_BLOCK, &handled, NULL);

    fuse_set_log_func(keep_fuse_message);
    struct mount mount;
    if (mount_image(ll, &mount) == 0) {
        int status = run_app(mount.path, argv, &handled);
        unmount_image(&mount);
        // The server thread may still be reading from the closed connection;
        // ending the process ends it.
        fflush(NULL);
        _exit(status);
    }

    // No FUSE here (no /dev/fuse, no fusermount3, mounting refused): run from
    // an extracted copy instead.
    char* folder = NULL;
    if (extract_to_new_folder(&ll->fs, &folder) != 0) {
        complain("cannot mount the image (%s) nor extract it",
                 last_fuse_message[0] ? last_fuse_message : "no FUSE");
        return kCannotRun;
    }
    int status = run_app(folder, argv, &handled);
    if (remove_tree(folder) != 0) complain("cannot remove %s completely", folder);
    free(folder);
    return status;
}

static int extract_here(const char* image, off_t offset) {
    const char* target = "squashfs-root";
    sqfs fs;
    sqfs_fd_t fd;
    if (sqfs_fd_open(image, &fd, false) != SQFS_OK || sqfs_init(&fs, fd, (size_t)offset) != SQFS_OK) {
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

int main(int argc, char** argv) {
    if (argc > 0 && argv[0][0] != '\0') {
        const char* slash = strrchr(argv[0], '/');
        program = slash != NULL ? slash + 1 : argv[0];
    }
    char* image = realpath("/proc/self/exe", NULL);
    int fd = image != NULL ? open(image, O_RDONLY | O_CLOEXEC) : -1;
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
