/*
 * Feeds plan_context_menu entry lists shaped like the menus the engine builds, together with a
 * target and a policy, and compares a compact text form of the plan. The helper written turns each
 * planned item back into its source entry's action number, or "-" for a separator, and adds
 * "=label" where the plan gives a new label. The tests show which entries are dropped: the
 * inspector unless developer tools are on, and open-in-new-window entries whose URI the policy
 * refuses. They also show that stray separators disappear and spelling entries stay, and tie
 * developer_tools_enabled to the window record and the build type.
 */
#include "shell/web/context_menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tavik::shell::ContextMenuEntry;
using tavik::shell::ContextMenuPolicy;
using tavik::shell::ContextMenuTarget;
using tavik::shell::plan_context_menu;

namespace {

// Separators carry the no-action value; only the second field marks them, and written prints them
// as "-".
constexpr ContextMenuEntry separator{WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION, true};

ContextMenuEntry stock(WebKitContextMenuAction action) {
    return {action, false};
}

// The new-window rule's answer in these tests: https links go to the browser.
ContextMenuPolicy release_policy() {
    // Starts with the developer tools off (the debug case sets developer_tools afterwards); the
    // function decides per URL whether a new-window entry survives, here only for https.
    return {false, [](const tavik::url::Url& url) { return url.scheme() == "https"; }};
}

// The planned menu written out: entries by action number (separators as "-"),
// with their new label where they get one.
std::string written(const std::vector<ContextMenuEntry>& entries, const ContextMenuTarget& target,
                    const ContextMenuPolicy& policy) {
    std::string out;
    // planned.source is an index into entries, read with at() so an index outside the list throws
    // instead of reading past the vector.
    for (const auto& planned : plan_context_menu(entries, target, policy)) {
        if (!out.empty()) out += ' ';
        const ContextMenuEntry& entry = entries.at(planned.source);
        out += entry.separator ? std::string("-") : std::to_string(entry.action);
        // A null label means the entry keeps the engine's own text.
        if (planned.label != nullptr) out += std::string("=") + planned.label;
    }
    return out;
}

// Lets expected strings be built from the action constants without relying on their numeric
// values.
std::string n(WebKitContextMenuAction action) {
    return std::to_string(action);
}

}  // namespace

// The menu the engine offers on a link, as it does with its inspector on.
TEST(ContextMenu, LinkMenuOpensInTheBrowserAndHasNoInspector) {
    const std::vector<ContextMenuEntry> link_menu = {
        stock(WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK),
        stock(WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW),
        stock(WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK),
        stock(WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD),
        separator,
        stock(WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT),
    };
    const std::string kept = n(WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK) + " " +
                             n(WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW) +
                             "=Open Link in _Browser " + n(WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK) +
                             " " + n(WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD);
    // The target's first field is the link URI; an https link passes the policy, so the new-window
    // entry stays with a new label while the separator and the inspector go.
    EXPECT_EQ(written(link_menu, {"https://elsewhere.test/partners", "", ""}, release_policy()), kept);

    // Where the new-window rule would drop the link, the entry would do nothing.
    const std::string without_open = n(WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK) + " " +
                                     n(WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK) + " " +
                                     n(WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD);
    // None of these is https, so the policy refuses them; text that is not a URL and the empty
    // string get the same result as a refused URL.
    for (const char* link : {"http://elsewhere.test/", "mailto:someone@example.com", "not a url", ""}) {
        EXPECT_EQ(written(link_menu, {link, "", ""}, release_policy()), without_open) << link;
    }

    // With the developer tools on (debug builds), the inspector entry stays.
    auto debug = release_policy();
    debug.developer_tools = true;
    // The separator before the inspector survives now because an entry follows it.
    EXPECT_EQ(written(link_menu, {"https://elsewhere.test/", "", ""}, debug),
              kept + " - " + n(WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT));
}

TEST(ContextMenu, MediaFramesAndSeparators) {
    const std::vector<ContextMenuEntry> page_menu = {
        separator,
        stock(WEBKIT_CONTEXT_MENU_ACTION_GO_BACK),
        stock(WEBKIT_CONTEXT_MENU_ACTION_RELOAD),
        separator,
        stock(WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW),
        separator,
        separator,
        stock(WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW),
        stock(WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK),
        stock(WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW),
        stock(WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW),
        separator,
        stock(WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT),
        separator,
    };
    // The second and third fields hold the image URI and the video/audio URI; both are https here.
    const ContextMenuTarget https_media{"", "https://app.tavik.app/logo.png",
                                        "https://app.tavik.app/clip.webm"};
    // The frame entry is dropped, and the leading, doubled and trailing separators vanish, leaving
    // one between Reload and the image entries; video and audio both take the one media URI.
    EXPECT_EQ(written(page_menu, https_media, release_policy()),
              n(WEBKIT_CONTEXT_MENU_ACTION_GO_BACK) + " " + n(WEBKIT_CONTEXT_MENU_ACTION_RELOAD) + " - " +
                  n(WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW) + "=Open Image in _Browser " +
                  n(WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK) + " " +
                  n(WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW) + "=Open Video in _Browser " +
                  n(WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW) + "=Open Audio in _Browser");

    // A page-made image (blob:, data:) cannot go to the browser.
    const ContextMenuTarget local_media{"", "blob:https://app.tavik.app/1234", "data:video/webm;base64,AAAA"};
    // blob: and data: fail the https rule, so all three open entries go and only download stays
    // after the single remaining separator.
    EXPECT_EQ(written(page_menu, local_media, release_policy()),
              n(WEBKIT_CONTEXT_MENU_ACTION_GO_BACK) + " " + n(WEBKIT_CONTEXT_MENU_ACTION_RELOAD) + " - " +
                  n(WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK));

    // Nothing but removed entries and separators: nothing at all.
    const std::vector<ContextMenuEntry> only_inspector = {separator,
                                                          stock(WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT)};
    // With an empty target and the inspector off, the lone leftover separator is dropped too, so
    // the plan is empty.
    EXPECT_TRUE(plan_context_menu(only_inspector, {}, release_policy()).empty());
}

TEST(ContextMenu, DeveloperToolsFollowTheWindowRecord) {
    // Builds the program's configuration, which must hold a window record named main.
    auto configuration = tavik::config::build_configuration();
    ASSERT_TRUE(configuration.has_value());
    const tavik::config::WindowRecord* main = configuration->window("main");
    ASSERT_NE(main, nullptr);
    // The program's own record leaves the tools to the build.
    EXPECT_FALSE(main->devtools.has_value());
    tavik::config::WindowRecord record = *main;
    record.devtools = true;
    // An explicit devtools value wins either way; only when it is unset does the build decide,
    // with the tools on where NDEBUG is not defined.
    EXPECT_TRUE(tavik::shell::developer_tools_enabled(record));
    record.devtools = false;
    EXPECT_FALSE(tavik::shell::developer_tools_enabled(record));
    record.devtools.reset();
#ifdef NDEBUG
    EXPECT_FALSE(tavik::shell::developer_tools_enabled(record));
#else
    EXPECT_TRUE(tavik::shell::developer_tools_enabled(record));
#endif
}

// The menu the engine offers on a misspelled word in a text field.
TEST(ContextMenu, SpellingSuggestionsAndTheirEntriesStay) {
    const std::vector<ContextMenuEntry> word_menu = {
        stock(WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS),
        stock(WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS),
        separator,
        stock(WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING),
        stock(WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING),
        separator,
        stock(WEBKIT_CONTEXT_MENU_ACTION_CUT),
        stock(WEBKIT_CONTEXT_MENU_ACTION_PASTE),
        separator,
        stock(WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT),
    };
    const std::string guess = n(WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS);
    // Both guesses stay, duplicate included, while the trailing separator goes along with the
    // inspector.
    EXPECT_EQ(written(word_menu, {}, release_policy()),
              guess + " " + guess + " - " + n(WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING) + " " +
                  n(WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING) + " - " + n(WEBKIT_CONTEXT_MENU_ACTION_CUT) +
                  " " + n(WEBKIT_CONTEXT_MENU_ACTION_PASTE));

    const std::vector<ContextMenuEntry> no_guess = {stock(WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND),
                                                    separator, stock(WEBKIT_CONTEXT_MENU_ACTION_COPY)};
    // The no-suggestions placeholder is kept as an ordinary entry.
    EXPECT_EQ(written(no_guess, {}, release_policy()),
              n(WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND) + " - " + n(WEBKIT_CONTEXT_MENU_ACTION_COPY));
}
