#include "url/icu_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "url/idna.h"

using tavik::url::choose_icu_library;
using tavik::url::IcuBinding;
using tavik::url::Idna;
using tavik::url::resolve_icu_functions;

namespace {

// A loaded path opens only as already loaded (unless it is `unopenable`), any
// other name only as a new load, so a wrong flag picks nothing.
struct FakeLoader {
    std::vector<std::string> loaded;
    std::set<std::string> available;
    std::set<std::string> unopenable;
    std::vector<std::string> opened;

    std::optional<std::pair<std::string, int>> choose() {
        auto choice =
            choose_icu_library(loaded, [this](const std::string& name, bool already_loaded) -> void* {
                opened.push_back(name);
                const bool is_loaded = std::ranges::find(loaded, name) != loaded.end();
                if (already_loaded ? !is_loaded || unopenable.contains(name) : !available.contains(name))
                    return nullptr;
                return &opened;
            });
        if (!choice) return std::nullopt;
        EXPECT_EQ(choice->handle, &opened);
        return std::pair(choice->name, choice->major);
    }
};

}  // namespace

TEST(IcuLibrary, LoadedLibraryWinsElseTheNewestAvailable) {
    using Choice = std::optional<std::pair<std::string, int>>;
    const std::vector<std::string> system = {"libicuuc.so.63", "libicuuc.so.72", "libicuuc.so.76"};
    struct Case {
        const char* what;
        std::vector<std::string> loaded;
        std::vector<std::string> available;
        Choice expected;
    };
    const Case cases[] = {
        {"the engine's older one over a newer available",
         {"", "/usr/lib/libgtk-3.so.0", "/lib/x86_64-linux-gnu/libicuuc.so.72", "/lib/libicudata.so.72"},
         system,
         std::pair("/lib/x86_64-linux-gnu/libicuuc.so.72", 72)},
        {"the newer of two loaded",
         {"/a/libicuuc.so.70", "/b/libicuuc.so.74.2"},
         system,
         std::pair("/b/libicuuc.so.74.2", 74)},
        {"none loaded", {"/usr/lib/libc.so.6"}, system, std::pair("libicuuc.so.76", 76)},
        {"other names are no ICU",
         {"/x/libicuuc.so", "/x/libicuuc.so.", "/x/libicuuc.so.abc", "/x/libicuuc.so.99x", "/x/libicuuc.so.0",
          "/x/libicuuc.so.-72", "/x/libicui18n.so.78", "/x/libicuucx.so.80", "/x/libicuuc.so.99999999999",
          "/libicuuc.so.80/libz.so.1"},
         {"libicuuc.so.63"},
         std::pair("libicuuc.so.63", 63)},
        {"nothing at all", {}, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        FakeLoader loader{c.loaded, {c.available.begin(), c.available.end()}, {}, {}};
        EXPECT_EQ(loader.choose(), c.expected) << c.what;
        for (const std::string& name : loader.opened) {
            const auto major = tavik::url::icuuc_major(name);
            EXPECT_TRUE(major.has_value()) << c.what << ": opened " << name;
        }
    }

    FakeLoader unopenable{{"/gone/libicuuc.so.80", "/lib/libicuuc.so.78"}, {"libicuuc.so.72"}, {}, {}};
    unopenable.unopenable = {"/gone/libicuuc.so.80", "/lib/libicuuc.so.78"};
    EXPECT_EQ(unopenable.choose(), std::pair(std::string("libicuuc.so.72"), 72));
    unopenable.unopenable.erase("/lib/libicuuc.so.78");
    EXPECT_EQ(unopenable.choose(), std::pair(std::string("/lib/libicuuc.so.78"), 78));
}

TEST(IcuLibrary, ResolvesSuffixedNamesFirstThenPlainOnes) {
    char suffixed = 0;
    char plain = 0;
    const char* const names[] = {"uidna_openUTS46", "uidna_close", "uidna_nameToASCII_UTF8",
                                 "u_hasBinaryProperty"};
    const auto addresses = [](const IcuBinding& binding) {
        return std::vector<void*>{reinterpret_cast<void*>(binding->open_uts46),
                                  reinterpret_cast<void*>(binding->close_idna),
                                  reinterpret_cast<void*>(binding->name_to_ascii_utf8),
                                  reinterpret_cast<void*>(binding->has_binary_property)};
    };

    std::map<std::string, void*> both;
    for (const char* name : names) {
        both[std::string(name) + "_76"] = &suffixed;
        both[name] = &plain;
        both[std::string(name) + "_75"] = nullptr;
    }
    const auto lookup_in = [](const std::map<std::string, void*>& symbols) {
        return [&symbols](const char* symbol) -> void* {
            auto found = symbols.find(symbol);
            return found == symbols.end() ? nullptr : found->second;
        };
    };
    auto renamed = resolve_icu_functions(76, lookup_in(both));
    ASSERT_TRUE(renamed.has_value()) << renamed.error();
    EXPECT_EQ(addresses(renamed), std::vector<void*>(4, &suffixed));

    // Another major's suffix is no match: a library built without renaming.
    auto unrenamed = resolve_icu_functions(75, lookup_in(both));
    ASSERT_TRUE(unrenamed.has_value()) << unrenamed.error();
    EXPECT_EQ(addresses(unrenamed), std::vector<void*>(4, &plain));

    std::map<std::string, void*> without_mapping = both;
    without_mapping.erase("uidna_nameToASCII_UTF8_76");
    without_mapping.erase("uidna_nameToASCII_UTF8");
    auto missing = resolve_icu_functions(76, lookup_in(without_mapping));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "libicuuc.so.76 has no uidna_nameToASCII_UTF8");
}

// The real ICU behind a library lacking one function: ASCII hosts still map,
// others fail as invalid domains instead of calling through a null pointer.
TEST(IcuLibrary, WithoutAFunctionOnlyAsciiDomainsMap) {
    const std::vector<std::string> none_loaded;
    auto choice = choose_icu_library(none_loaded, [](const std::string& name, bool) {
        return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    });
    ASSERT_TRUE(choice.has_value()) << "no libicuuc on this machine";
    const auto real = [&](const char* symbol) { return dlsym(choice->handle, symbol); };

    const IcuBinding working = resolve_icu_functions(choice->major, real);
    ASSERT_TRUE(working.has_value()) << working.error();
    const IcuBinding broken = resolve_icu_functions(choice->major, [&](const char* symbol) -> void* {
        return std::string_view(symbol).starts_with("uidna_openUTS46") ? nullptr : real(symbol);
    });
    ASSERT_FALSE(broken.has_value());
    const Idna with_icu(working);
    const Idna without_icu(broken);

    for (const Idna* idna : {&with_icu, &without_icu}) {
        EXPECT_EQ(idna->domain_to_ascii("App.Tavik.APP"), "app.tavik.app");
        EXPECT_EQ(idna->domain_to_ascii("xn--nope.example"), "xn--nope.example");
        EXPECT_EQ(idna->domain_to_ascii(""), std::unexpected(std::string("invalid URL: empty host")));
    }
    EXPECT_EQ(with_icu.domain_to_ascii("B\xC3\x9C"
                                       "cher.de"),
              "xn--bcher-kva.de");
    EXPECT_EQ(without_icu.domain_to_ascii("B\xC3\x9C"
                                          "cher.de"),
              std::unexpected(std::string("invalid URL: IDNA is unavailable")));
    EXPECT_EQ(without_icu.domain_to_ascii("\xFF\xFE"),
              std::unexpected(std::string("invalid URL: IDNA is unavailable")));
}

// The unit binary has the web engine's ICU loaded, as the client has.
TEST(IcuLibrary, TheProcessBindingMapsThroughLibicuuc) {
    const IcuBinding& icu = tavik::url::process_icu();
    ASSERT_TRUE(icu.has_value()) << icu.error();
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(icu->name_to_ascii_utf8), &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    EXPECT_TRUE(tavik::url::icuuc_major(info.dli_fname).has_value()) << info.dli_fname;
    EXPECT_EQ(tavik::url::domain_to_ascii("\xE4\xBE\x8B\xE3\x81\x88.jp"), "xn--r8jz45g.jp");
}
