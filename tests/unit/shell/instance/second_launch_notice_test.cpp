/*
 * Tests how read_notice turns the platform-data vardict of a second launch into arguments, working
 * directory, startup id and activation token. It keeps an entry only when its type and form fit
 * and leaves it out otherwise. The file also tests startup_id_time and split_command_line. The
 * helpers build values the way a sender on the bus would: arguments as an array of byte strings,
 * the directory as bytes, and tokens as strings. VariantOwner sinks the floating dictionary so it
 * is freed once read_notice has returned.
 */
#include "shell/instance/second_launch_notice.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using tavik::shell::read_notice;
using tavik::shell::SecondLaunchNotice;
using tavik::shell::split_command_line;
using tavik::shell::startup_id_time;

namespace {

// Sinks a floating GVariant into one strong reference and drops it on destruction. Copying is
// deleted so that only one owner unrefs it.
struct VariantOwner {
    explicit VariantOwner(GVariant* value) : value(g_variant_ref_sink(value)) {}
    ~VariantOwner() { g_variant_unref(value); }
    VariantOwner(const VariantOwner&) = delete;
    VariantOwner& operator=(const VariantOwner&) = delete;
    GVariant* value;
};

GVariant* bytestring(const std::string& bytes) {
    // Element size 1 with no terminator added, so each "ay" value holds exactly the string's
    // bytes, embedded NULs included.
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

GVariant* argument_list(const std::vector<std::string>& arguments) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("aay"));
    for (const auto& argument : arguments)
        g_variant_builder_add_value(&builder, bytestring(argument));
    return g_variant_builder_end(&builder);
}

// Platform data as a second copy, or any other program on the bus, may send it.
SecondLaunchNotice notice_from(const std::vector<std::pair<const char*, GVariant*>>& entries) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    for (const auto& [key, value] : entries)
        g_variant_builder_add(&builder, "{sv}", key, value);
    VariantOwner data(g_variant_builder_end(&builder));
    // The dictionary is released when this returns, after read_notice has copied what it keeps
    // into the notice's own strings.
    return read_notice(data.value);
}

// 1024 bytes is a token length that is kept. One more byte, 1025, is dropped in the "one byte too
// long" case.
const std::string kLongToken(1024, 'a');

}  // namespace

TEST(SecondLaunchNotice, CarriesArgumentsDirectoryAndTokensAsSent) {
    // Arguments are bytes, not text (a file name need not be UTF-8), and an
    // empty one stays. GLib's own "cwd" ends with a NUL that is not part of it.
    const std::vector<std::string> arguments = {"/opt/tavik/tavik-desktop", "--flag",
                                                std::string("caf\xe9", 4), ""};
    SecondLaunchNotice notice = notice_from({
        {"arguments", argument_list(arguments)},
        {"cwd", bytestring(std::string("/home/r\xf6", 8) + '\0')},
        {"desktop-startup-id", g_variant_new_string("launcher-42-host_TIME1234")},
        {"activation-token", g_variant_new_string(kLongToken.c_str())},
        {"environ", g_variant_new_string("ignored")},
    });
    EXPECT_EQ(notice.arguments, arguments);
    EXPECT_EQ(notice.working_directory, std::string("/home/r\xf6", 8));
    EXPECT_EQ(notice.startup_id, "launcher-42-host_TIME1234");
    EXPECT_EQ(notice.activation_token, kLongToken);
}

TEST(SecondLaunchNotice, LeavesOutWhatIsMissingMistypedOrUnfit) {
    using Entries = std::vector<std::pair<const char*, GVariant*>>;
    // Makers, not values: each GVariant stays floating until its notice takes it.
    const std::vector<std::pair<const char*, std::function<Entries()>>> cases = {
        {"nothing", [] { return Entries{}; }},
        {"arguments as strings",
         [] {
             const char* strings[] = {"a", "b"};
             return Entries{{"arguments", g_variant_new_strv(strings, 2)}};
         }},
        {"directory as text",
         [] {
             return Entries{{"cwd", g_variant_new_string("/home")}};
         }},
        {"tokens as bytes",
         [] {
             return Entries{{"desktop-startup-id", bytestring("id_TIME1")},
                            {"activation-token", bytestring("t")}};
         }},
        {"tokens with a space",
         [] {
             return Entries{{"desktop-startup-id", g_variant_new_string("id with space_TIME1")},
                            {"activation-token", g_variant_new_string("a b")}};
         }},
        {"tokens with a control character",
         [] {
             return Entries{{"desktop-startup-id", g_variant_new_string("id\n_TIME1")},
                            {"activation-token", g_variant_new_string("a\tb")}};
         }},
        {"tokens beyond ASCII",
         [] {
             return Entries{{"desktop-startup-id", g_variant_new_string("caf\xc3\xa9_TIME1")},
                            {"activation-token", g_variant_new_string("\xe2\x80\x8b")}};
         }},
        {"empty tokens",
         [] {
             return Entries{{"desktop-startup-id", g_variant_new_string("")},
                            {"activation-token", g_variant_new_string("")}};
         }},
        {"tokens one byte too long",
         [] {
             return Entries{{"desktop-startup-id", g_variant_new_string((kLongToken + "b").c_str())},
                            {"activation-token", g_variant_new_string((kLongToken + "b").c_str())}};
         }},
    };
    // Every case must give an empty notice: values of the wrong type, and tokens that are empty,
    // 1025 bytes long, or hold a space, a control character or bytes beyond ASCII.
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        SecondLaunchNotice notice = notice_from(make());
        EXPECT_TRUE(notice.arguments.empty());
        EXPECT_EQ(notice.working_directory, "");
        EXPECT_EQ(notice.startup_id, std::nullopt);
        EXPECT_EQ(notice.activation_token, std::nullopt);
    }
}

TEST(SecondLaunchNotice, PlatformDataThatIsNoDictionaryGivesAnEmptyNotice) {
    VariantOwner tuple(g_variant_new("(s)", "x"));
    // Both a null pointer and a tuple must give an empty notice, not a crash.
    for (GVariant* data : {static_cast<GVariant*>(nullptr), tuple.value}) {
        SecondLaunchNotice notice = read_notice(data);
        EXPECT_TRUE(notice.arguments.empty());
        EXPECT_EQ(notice.startup_id, std::nullopt);
    }
}

TEST(StartupIdTime, IsTheNumberAfterTheLastTimeMarker) {
    // The digits after the last "_TIME" must run to the end and fit 32 bits, with 4294967295 the
    // largest. "a_TIME1_TIMEx" fails because only the last marker counts. Signs, spaces, trailing
    // letters and a marker with no digits all fail.
    const std::vector<std::pair<const char*, std::optional<std::uint32_t>>> cases = {
        {"launcher-42-host_TIME1234", 1234u},
        {"_TIME0", 0u},
        {"a_TIME1_TIME2", 2u},
        {"a_TIME4294967295", 4294967295u},
        {"a_TIME4294967296", std::nullopt},  // beyond an X timestamp
        {"a_TIME", std::nullopt},
        {"a_TIME12b", std::nullopt},
        {"a_TIME-1", std::nullopt},
        {"a_TIME+1", std::nullopt},
        {"a_TIME 1", std::nullopt},
        {"a_TIME1_TIMEx", std::nullopt},  // the last marker counts
        {"no-marker-1234", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [id, expected] : cases) {
        EXPECT_EQ(startup_id_time(id), expected) << id;
    }
}

TEST(SplitCommandLine, SplitsAtEachNul) {
    using Arguments = std::vector<std::string>;
    // The explicit lengths keep the embedded NULs. A final NUL ends the last argument without
    // adding an empty one. An empty argument between two NULs stays. Text with no NUL is one
    // argument, and empty input gives none.
    const std::vector<std::pair<std::string, Arguments>> cases = {
        {std::string("prog\0--x\0y\0", 11), {"prog", "--x", "y"}},
        {std::string("prog\0\0y\0", 8), {"prog", "", "y"}},
        {std::string("prog"), {"prog"}},  // a truncated last argument is kept
        {std::string(), {}},
    };
    for (const auto& [contents, expected] : cases) {
        EXPECT_EQ(split_command_line(contents), expected);
    }
}
