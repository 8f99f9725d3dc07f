// Finding and loading the client module beside the launcher.
#include "shell/instance/client_module.h"

#include <dlfcn.h>

#include <array>
#include <filesystem>

namespace tavik::shell {

std::expected<ClientEntry, std::string> load_client_module(const std::string& file_name) {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected("cannot find the executable: " + error.message());
    const std::filesystem::path folder = executable.parent_path();
    const std::array candidates{folder / file_name, folder / ".." / "lib" / "tavik-desktop" / file_name};
    std::string failures;
    for (const std::filesystem::path& candidate : candidates) {
        if (!std::filesystem::exists(candidate, error)) continue;
        // Lazy binding, as the loader does for an executable's own libraries;
        // local, so nothing the module brings can interpose on the launcher.
        void* module = dlopen(candidate.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (module == nullptr) {
            const char* why = dlerror();
            failures +=
                std::string(failures.empty() ? "" : "; ") + (why != nullptr ? why : candidate.string());
            continue;
        }
        void* entry = dlsym(module, kClientEntryName);
        if (entry == nullptr) return std::unexpected(candidate.string() + " has no " + kClientEntryName);
        return reinterpret_cast<ClientEntry>(entry);
    }
    if (failures.empty())
        return std::unexpected("cannot find " + file_name + " beside " + executable.string());
    return std::unexpected(failures);
}

}  // namespace tavik::shell
