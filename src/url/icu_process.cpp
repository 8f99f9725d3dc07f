// The process's ICU: the libicuuc the web engine has loaded, else the newest
// one the loader finds (the conformance tool, tests and fuzzers).
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <string>
#include <vector>

#include "url/icu_library.h"

namespace tavik::url {

namespace {

std::vector<std::string> loaded_object_paths() {
    std::vector<std::string> paths;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            // No exception may unwind through the loader while it holds its lock.
            try {
                if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
                    static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name);
                }
                return 0;
            } catch (...) {
                return 1;
            }
        },
        &paths);
    return paths;
}

IcuBinding bind_icu() {
    const std::vector<std::string> loaded = loaded_object_paths();
    const auto choice = choose_icu_library(loaded, [](const std::string& name, bool already_loaded) {
        // Never closed: the functions stay in use until the process ends.
        return dlopen(name.c_str(), RTLD_NOW | (already_loaded ? RTLD_NOLOAD : RTLD_LOCAL));
    });
    if (!choice) return std::unexpected(std::string("no libicuuc.so.N could be opened"));
    return resolve_icu_functions(
        choice->major, [handle = choice->handle](const char* symbol) { return dlsym(handle, symbol); });
}

}  // namespace

const IcuBinding& process_icu() {
    // Never destroyed, like the functions it holds: other threads may still
    // map hosts while the process exits.
    static const IcuBinding* const binding = [] {
        auto* bound = new IcuBinding(bind_icu());
        if (!*bound) {
            std::fprintf(stderr,
                         "Tavik: international domain names cannot be read: no usable ICU library (%s)\n",
                         bound->error().c_str());
        }
        return bound;
    }();
    return *binding;
}

}  // namespace tavik::url
