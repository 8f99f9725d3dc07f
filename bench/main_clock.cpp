// bench-main-clock: notes the moment a program's main() is entered, for the
// start-up benchmark's breakdown (bench/startup.py --breakdown), without
// changing the program.
//
//   LD_PRELOAD=libbench-main-clock.so TAVIK_BENCH_MAIN_CLOCK=FILE
//       TAVIK_BENCH_MAIN_PARENT=PID program ...
//
// It stands in for glibc's __libc_start_main, which the executable's _start
// calls once the dynamic linker has loaded and relocated every library and
// run their initialisers, and hands the real one a main() that first appends
// "PID CLOCK_MONOTONIC-seconds main" to FILE, then calls the program's own.
//
// Before that it takes itself and its variables out of the environment, so
// no process the program starts inherits it. Should one still load it (a
// program passing on an environment it copied some other way), that process
// appends "PID seconds stray" instead: the benchmark reads the line of the
// PID it started and treats any other line as an error. "main" is written
// only where the parent is TAVIK_BENCH_MAIN_PARENT, the process that
// exec'd the program.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using MainFunction = int (*)(int, char**, char**);
using StartMain = int (*)(MainFunction, int, char**, void (*)(), void (*)(), void (*)(), void*);

MainFunction program_main = nullptr;
char clock_file[4096];
bool is_exec_target = false;

void note(const char* what) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int fd = open(clock_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[96];
    const int length = std::snprintf(line, sizeof line, "%ld %lld.%09ld %s\n", static_cast<long>(getpid()),
                                     static_cast<long long>(ts.tv_sec), ts.tv_nsec, what);
    // One write with O_APPEND: lines of two processes never interleave.
    if (length > 0 && write(fd, line, static_cast<std::size_t>(length)) < 0) {
        // Nothing to do: the benchmark reports the missing line.
    }
    close(fd);
}

int timed_main(int argc, char** argv, char** envp) {
    note(is_exec_target ? "main" : "stray");
    return program_main(argc, argv, envp);
}

// LD_PRELOAD without this library's entry (entries are separated by spaces
// or colons); the other entries stay for the program as they were. Plain C
// strings: the shim must not bring a library of its own into the program.
void leave_preload(const char* preload, const char* self_path) {
    const char* self_name = std::strrchr(self_path, '/');
    self_name = self_name != nullptr ? self_name + 1 : self_path;
    const std::size_t self_length = std::strlen(self_name);
    char* kept = static_cast<char*>(std::malloc(std::strlen(preload) + 1));
    if (kept == nullptr) return;
    std::size_t used = 0;
    for (const char* entry = preload; *entry != '\0';) {
        const std::size_t length = std::strcspn(entry, " :");
        const char* name = entry;
        for (std::size_t i = 0; i < length; ++i)
            if (entry[i] == '/') name = entry + i + 1;
        const std::size_t name_length = static_cast<std::size_t>(entry + length - name);
        const bool is_self = name_length == self_length && std::memcmp(name, self_name, self_length) == 0;
        if (length > 0 && !is_self) {
            if (used > 0) kept[used++] = ':';
            std::memcpy(kept + used, entry, length);
            used += length;
        }
        entry += length;
        if (*entry != '\0') ++entry;
    }
    kept[used] = '\0';
    if (used == 0) {
        unsetenv("LD_PRELOAD");
    } else {
        setenv("LD_PRELOAD", kept, 1);
    }
    std::free(kept);
}

void leave_environment() {
    Dl_info info{};
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload != nullptr && dladdr(reinterpret_cast<void*>(&leave_environment), &info) != 0 &&
        info.dli_fname != nullptr)
        leave_preload(preload, info.dli_fname);
    unsetenv("TAVIK_BENCH_MAIN_CLOCK");
    unsetenv("TAVIK_BENCH_MAIN_PARENT");
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int __libc_start_main(MainFunction main, int argc,
                                                                        char** argv, void (*init)(),
                                                                        void (*fini)(), void (*rtld_fini)(),
                                                                        void* stack_end) {
    // The version glibc 2.34 and later give new executables; older
    // executables are bound to the older version of the same function.
    auto real = reinterpret_cast<StartMain>(dlvsym(RTLD_NEXT, "__libc_start_main", "GLIBC_2.34"));
    if (real == nullptr) real = reinterpret_cast<StartMain>(dlsym(RTLD_NEXT, "__libc_start_main"));
    if (real == nullptr) std::abort();
    if (const char* file = std::getenv("TAVIK_BENCH_MAIN_CLOCK"); file != nullptr && *file != '\0') {
        std::snprintf(clock_file, sizeof clock_file, "%s", file);
        const char* parent = std::getenv("TAVIK_BENCH_MAIN_PARENT");
        is_exec_target =
            parent != nullptr && std::strtol(parent, nullptr, 10) == static_cast<long>(getppid());
        program_main = main;
        main = timed_main;
    }
    leave_environment();
    return real(main, argc, argv, init, fini, rtld_fini, stack_end);
}
