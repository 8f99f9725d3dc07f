/*
 * Checks that spelling_languages turns a null-terminated list of locale names into dictionary
 * names. Encoding and modifier parts are cut off, repeats are merged, and C and POSIX are skipped.
 * Names with path or space characters are rejected, and en_US is appended when no English name
 * came through.
 */
#include "shell/web/web_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tavik::shell::spelling_languages;

TEST(SpellingLanguages, TheLocalesDictionariesInOrderThenEnglishWhereNoneIsEnglish) {
    const struct {
        std::vector<const char*> names;
        std::vector<std::string> languages;
    } cases[] = {
        {{"en_US.UTF-8", "en_US", "en.UTF-8", "en", "C"}, {"en_US", "en"}},
        {{"de_DE.UTF-8@euro", "de_DE@euro", "de_DE", "de.UTF-8@euro", "de@euro", "de", "C"},
         {"de_DE", "de", "en_US"}},
        {{"en_GB.utf8", "en_GB", "en", "C"}, {"en_GB", "en"}},
        {{"pt_BR", "pt", "C"}, {"pt_BR", "pt", "en_US"}},
        // LANGUAGE lists several languages; each comes in turn.
        {{"fr_FR", "fr", "nl_BE", "nl", "C"}, {"fr_FR", "fr", "nl_BE", "nl", "en_US"}},
        {{"C"}, {"en_US"}},
        {{"POSIX", "C.UTF-8", "C"}, {"en_US"}},
        {{}, {"en_US"}},
        // Nothing a dictionary could be named after, nor a path, goes to the engine.
        {{"../../etc/passwd", "de DE", "", "sr_RS@latin", "C"}, {"sr_RS", "en_US"}},
    };
    for (const auto& c : cases) {
        std::vector<const char*> names = c.names;
        // The function reads up to a null pointer, the way such locale name lists end; a null list
        // itself yields just en_US.
        names.push_back(nullptr);
        EXPECT_EQ(spelling_languages(names.data()), c.languages) << (c.names.empty() ? "(none)" : c.names[0]);
    }
    EXPECT_EQ(spelling_languages(nullptr), std::vector<std::string>{"en_US"});
}
