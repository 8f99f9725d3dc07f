// ICU bound at run time: the packages must not depend on one libicuuc soname,
// which changes with every ICU release. ICU's headers give only the types.
#pragma once

#include <unicode/uchar.h>
#include <unicode/uidna.h>

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavik::url {

using OpenUts46Function = UIDNA* (*)(uint32_t options, UErrorCode* status);
using CloseIdnaFunction = void (*)(UIDNA* idna);
using NameToAsciiUtf8Function = int32_t (*)(const UIDNA* idna, const char* name, int32_t length, char* dest,
                                            int32_t capacity, UIDNAInfo* info, UErrorCode* status);
using HasBinaryPropertyFunction = UBool (*)(UChar32 c, UProperty which);

// The ICU functions the URL layer calls.
struct IcuFunctions {
    OpenUts46Function open_uts46 = nullptr;
    CloseIdnaFunction close_idna = nullptr;
    NameToAsciiUtf8Function name_to_ascii_utf8 = nullptr;
    HasBinaryPropertyFunction has_binary_property = nullptr;
};

// The functions, or why there are none.
using IcuBinding = std::expected<IcuFunctions, std::string>;

// The major version of a libicuuc.so.N[.M...] path; nullopt for any other name.
std::optional<int> icuuc_major(std::string_view path);

struct IcuLibraryChoice {
    std::string name;  // as given to `open`
    int major = 0;
    void* handle = nullptr;  // what `open` returned
};

// Opens `name` and returns its handle, or null. `already_loaded` asks to open
// only a library the process has mapped already.
using IcuOpen = std::function<void*(const std::string& name, bool already_loaded)>;

// A libicuuc among `loaded_paths` (the newest, if several) wins over any
// other: the web engine's Unicode version then decides for us too. Otherwise
// the newest libicuuc.so.N that `open` can load.
std::optional<IcuLibraryChoice> choose_icu_library(std::span<const std::string> loaded_paths,
                                                   const IcuOpen& open);

// Looks a symbol up in the chosen library; null when it has none.
using IcuLookup = std::function<void*(const char* symbol)>;

// Each function by its version-suffixed name (uidna_openUTS46_76), then plain
// (ICU built without renaming). Fails naming the first one missing.
IcuBinding resolve_icu_functions(int major, const IcuLookup& lookup);

// The process's binding, resolved on first use. On failure it writes one
// line to standard error, once.
const IcuBinding& process_icu();

}  // namespace tavik::url
