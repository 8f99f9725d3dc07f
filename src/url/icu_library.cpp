#include "url/icu_library.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

namespace tavik::url {

namespace {

// ICU has numbered its sonames by a single major since 49 and adds about two
// a year, so 150 leaves decades. Asking the loader for each soname honours
// LD_LIBRARY_PATH, its cache and its default folders exactly as it does
// itself, which reading those ourselves would only approximate; the misses
// cost a cache look-up and a few failed opens each, once per process.
constexpr int kOldestMajor = 49;
constexpr int kNewestMajor = 150;

constexpr std::string_view kPrefix = "libicuuc.so.";

}  // namespace

std::optional<int> icuuc_major(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!name.starts_with(kPrefix)) return std::nullopt;
    name.remove_prefix(kPrefix.size());
    const std::string_view digits = name.substr(0, name.find('.'));
    int major = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), major);
    if (error != std::errc() || end != digits.data() + digits.size() || major <= 0) return std::nullopt;
    return major;
}

std::optional<IcuLibraryChoice> choose_icu_library(std::span<const std::string> loaded_paths,
                                                   const IcuOpen& open) {
    std::vector<std::pair<int, const std::string*>> loaded;
    for (const std::string& path : loaded_paths) {
        if (auto major = icuuc_major(path)) loaded.emplace_back(*major, &path);
    }
    std::ranges::stable_sort(loaded, std::ranges::greater{}, &std::pair<int, const std::string*>::first);
    for (const auto& [major, path] : loaded) {
        if (void* handle = open(*path, true)) return IcuLibraryChoice{*path, major, handle};
    }
    for (int major = kNewestMajor; major >= kOldestMajor; --major) {
        std::string name = std::string(kPrefix) + std::to_string(major);
        if (void* handle = open(name, false)) return IcuLibraryChoice{std::move(name), major, handle};
    }
    return std::nullopt;
}

IcuBinding resolve_icu_functions(int major, const IcuLookup& lookup) {
    IcuFunctions functions;
    std::string missing;
    const auto resolve = [&]<typename Function>(Function& target, const char* name) {
        if (!missing.empty()) return;
        void* symbol = lookup((std::string(name) + '_' + std::to_string(major)).c_str());
        if (symbol == nullptr) symbol = lookup(name);
        if (symbol == nullptr) {
            missing = name;
            return;
        }
        target = reinterpret_cast<Function>(symbol);
    };
    resolve(functions.open_uts46, "uidna_openUTS46");
    resolve(functions.close_idna, "uidna_close");
    resolve(functions.name_to_ascii_utf8, "uidna_nameToASCII_UTF8");
    resolve(functions.has_binary_property, "u_hasBinaryProperty");
    if (!missing.empty())
        return std::unexpected("libicuuc.so." + std::to_string(major) + " has no " + missing);
    return functions;
}

}  // namespace tavik::url
